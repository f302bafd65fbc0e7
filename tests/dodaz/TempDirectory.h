/*
 * Support for the tests of files, paths and directories: a fixture that gives
 * each test a fresh temporary directory (removed afterwards with the standard
 * library, independently of the code under test), with errorOf() and the other
 * helpers of TestSupport.h at hand.
 */
#pragma once

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TempDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/merq-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        myRoot = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(myRoot, ignored);
    }

    /* The absolute path of `relative` inside the test's directory. */
    std::string at(const std::string &relative) const { return myRoot + "/" + relative; }

    void writeFile(const std::string &relative, const std::string &content) const {
        std::filesystem::create_directories(std::filesystem::path(at(relative)).parent_path());
        std::ofstream(at(relative), std::ios::binary) << content;
    }

    std::string readFile(const std::string &relative) const {
        std::ifstream in(at(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool exists(const std::string &relative) const {
        return std::filesystem::exists(std::filesystem::symlink_status(at(relative)));
    }

    std::string myRoot;
};

/*
 * A fixture for the tests of the space database and of what builds on it: a
 * fresh temporary repository data directory holding an empty "space-db",
 * loaded, with the system parameters at their defaults and "repository-data"
 * naming the directory. The loaded spaces, the parameters and the directory
 * (removed with the standard library) are reset when the test ends.
 *
 * The test program must have a thread context (include "TestContext.h").
 */
#pragma once

#include "CSString.h"
#include "Space_merq.h"
#include "TestSupport.h"
#include "config_merq.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

/* Sets one system parameter as a line of the configuration file does. */
inline void setParameter(const char *name, const std::string &value) {
    MERQProperties properties;
    properties.setProperty(CSString::newString(name), CSString::newString(value.c_str()));
}

class TempRepository : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/merq-repository-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        myDir = pattern;
        SystemParameters::setDefaults();
        setParameter("repository-data", myDir.string());
        writeFile(dbPath(), "");
        loadSpaces();
    }
    void TearDown() override {
        SpaceDatabase::freeSpaces();
        SystemParameters::setDefaults();
        std::error_code ignored;
        std::filesystem::remove_all(myDir, ignored);
    }

    std::filesystem::path dbPath() const { return myDir / "space-db"; }

    /* (Re)loads "space-db", as the server does at start-up. */
    void loadSpaces() {
        ASSERT_EQ(errorOf([] { SpaceDatabase::loadSpaces(); }), 0);
    }

    std::filesystem::path myDir;
};

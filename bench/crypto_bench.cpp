/*
 * Throughput of the codecs on 64 KiB blocks, single thread, each beside its
 * OpenSSL peer on the same data:
 *
 *   MD5/Ours               md5Init + md5Update(64 KiB) + md5Final
 *   MD5/OpenSSL            EVP MD5 of the same block
 *   AESEncryptBlock/Ours   encryptBlock over the block, 16 bytes at a time
 *   AESEncryptBlock/OpenSSL        AES-128-ECB through EVP (hardware AES where present)
 *   AESEncryptBlock/OpenSSLTable   AES_encrypt, OpenSSL's own software block function
 *   AESDecryptBlock/Ours   decryptBlock over the block
 *   AESDecryptBlock/OpenSSL        AES-128-ECB decryption through EVP
 *   AESBufferEncode/Ours   CSAESBuffer::encode of the block (chained format)
 *   AESBufferEncode/OpenSSL        AES-128-CBC encryption through EVP, the nearest chained mode
 *   AESBufferDecode/Ours   CSAESBuffer::decode of an encoding of the block
 *   AESBufferDecode/OpenSSL        AES-128-CBC decryption through EVP
 *
 * After the run a summary prints each of our figures beside its peer's and
 * the ratio (ours / peer) in MB/s of 10^6 bytes (the table above shows
 * binary units, MiB/s); with repetitions it uses the means.
 */
#define OPENSSL_SUPPRESS_DEPRECATED /* AES_encrypt is the software peer */

#include "CSAES.h"
#include "CSMD5.h"

#include <benchmark/benchmark.h>
#include <openssl/aes.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t BLOCK_BYTES = 64 * 1024; /* data per iteration */

const std::vector<uint8_t> &data() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v(BLOCK_BYTES);
        std::mt19937 gen(42);
        for (auto &b : v)
            b = uint8_t(gen());
        return v;
    }();
    return bytes;
}

const uint8_t KEY[CSAES_KEY_SIZE] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                     0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t IV[CSAES_BLOCK_SIZE] = {};

void setBytes(benchmark::State &state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * BLOCK_BYTES);
}

void MD5_Ours(benchmark::State &state) {
    const auto &in = data();
    for (auto _ : state) {
        MD5Context context;
        md5Init(&context);
        md5Update(&context, in.data(), BLOCK_BYTES);
        md5Final(&context);
        benchmark::DoNotOptimize(context.digest);
    }
    setBytes(state);
}

void MD5_OpenSSL(benchmark::State &state) {
    const auto &in = data();
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(context, EVP_md5(), nullptr);
        EVP_DigestUpdate(context, in.data(), BLOCK_BYTES);
        EVP_DigestFinal_ex(context, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    setBytes(state);
}

template <bool ENCRYPT> void AESBlock_Ours(benchmark::State &state) {
    std::vector<uint8_t> buffer = data();
    CSAESKeySchedule schedule;
    ENCRYPT ? expandEncryptKey(KEY, &schedule) : expandDecryptKey(KEY, &schedule);
    for (auto _ : state) {
        for (int32_t i = 0; i < BLOCK_BYTES; i += CSAES_BLOCK_SIZE) {
            uint8_t *block = buffer.data() + i;
            ENCRYPT ? encryptBlock(block, block, &schedule) : decryptBlock(block, block, &schedule);
        }
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

/* One EVP cipher over the block; ECB and CBC without padding. */
template <bool ENCRYPT> void runEVP(benchmark::State &state, const EVP_CIPHER *cipher) {
    const auto &in = data();
    std::vector<uint8_t> out(BLOCK_BYTES + CSAES_BLOCK_SIZE);
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int length = 0;
        EVP_CipherInit_ex(context, cipher, nullptr, KEY, IV, ENCRYPT ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(context, 0);
        EVP_CipherUpdate(context, out.data(), &length, in.data(), BLOCK_BYTES);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(context);
    setBytes(state);
}

template <bool ENCRYPT> void AESBlock_OpenSSL(benchmark::State &state) {
    runEVP<ENCRYPT>(state, EVP_aes_128_ecb());
}

void AESEncryptBlock_OpenSSLTable(benchmark::State &state) {
    std::vector<uint8_t> buffer = data();
    AES_KEY key;
    AES_set_encrypt_key(KEY, 128, &key);
    for (auto _ : state) {
        for (int32_t i = 0; i < BLOCK_BYTES; i += CSAES_BLOCK_SIZE)
            AES_encrypt(buffer.data() + i, buffer.data() + i, &key);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void AESBufferEncode_Ours(benchmark::State &state) {
    const auto &in = data();
    std::vector<uint8_t> out(BLOCK_BYTES + CSAES_OVERHEAD);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            CSAESBuffer::encodeBuffer(KEY, in.data(), BLOCK_BYTES, out.data(), int32_t(out.size())));
    setBytes(state);
}

void AESBufferDecode_Ours(benchmark::State &state) {
    const auto &in = data();
    std::vector<uint8_t> encoded(BLOCK_BYTES + CSAES_OVERHEAD);
    CSAESBuffer::encodeBuffer(KEY, in.data(), BLOCK_BYTES, encoded.data(), int32_t(encoded.size()));
    std::vector<uint8_t> out(BLOCK_BYTES);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            CSAESBuffer::decodeBuffer(KEY, encoded.data(), int32_t(encoded.size()), out.data(), BLOCK_BYTES));
    setBytes(state);
}

template <bool ENCRYPT> void AESBuffer_OpenSSL(benchmark::State &state) {
    runEVP<ENCRYPT>(state, EVP_aes_128_cbc());
}

/* Console output as usual, plus every run's throughput kept for the summary. */
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            auto it = run.counters.find("bytes_per_second");
            bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
            if (it != run.counters.end() && (run.run_type == Run::RT_Iteration || mean))
                myRates[run.run_name.str()] = it->second.value / 1e6; /* a mean comes last and wins */
        }
    }

    void printSummary() const {
        std::printf("\n%-18s %12s %-14s %12s %7s\n", "scenario", "ours MB/s", "peer", "peer MB/s", "ratio");
        for (const auto &[name, rate] : myRates) {
            std::string base = name.substr(0, name.find('/'));
            if (name != base + "/Ours")
                continue;
            for (const auto &[peer, peerRate] : myRates)
                if (peer.rfind(base + "/", 0) == 0 && peer != name)
                    std::printf("%-18s %12.1f %-14s %12.1f %7.3f\n", base.c_str(), rate,
                                peer.substr(base.size() + 1).c_str(), peerRate, rate / peerRate);
        }
    }

private:
    std::map<std::string, double> myRates;
};

} // namespace

BENCHMARK(MD5_Ours)->Name("MD5/Ours");
BENCHMARK(MD5_OpenSSL)->Name("MD5/OpenSSL");
BENCHMARK(AESBlock_Ours<true>)->Name("AESEncryptBlock/Ours");
BENCHMARK(AESBlock_OpenSSL<true>)->Name("AESEncryptBlock/OpenSSL");
BENCHMARK(AESEncryptBlock_OpenSSLTable)->Name("AESEncryptBlock/OpenSSLTable");
BENCHMARK(AESBlock_Ours<false>)->Name("AESDecryptBlock/Ours");
BENCHMARK(AESBlock_OpenSSL<false>)->Name("AESDecryptBlock/OpenSSL");
BENCHMARK(AESBufferEncode_Ours)->Name("AESBufferEncode/Ours");
BENCHMARK(AESBuffer_OpenSSL<true>)->Name("AESBufferEncode/OpenSSL");
BENCHMARK(AESBufferDecode_Ours)->Name("AESBufferDecode/Ours");
BENCHMARK(AESBuffer_OpenSSL<false>)->Name("AESBufferDecode/OpenSSL");

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}

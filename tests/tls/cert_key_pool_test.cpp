#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "tls/cert_test_support.hpp"
#include "tls/cert_builder.hpp"
#include "tls/key_pool.hpp"
#include "tls/pem.hpp"

namespace harrowbay::tls {
namespace {

using testing::expectValue;

// Keys taken from many threads while the pool refills: every key is new, RSA-2048.
TEST(KeyPoolTest, NeverHandsTheSameKeyTwice) {
  KeyPool pool(3);
  constexpr int kThreads = 4, kEach = 4;
  std::vector<std::vector<PKeyRef>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        taken[t].push_back(expectValue(pool.take()));
      }
    });
  for (auto& t : threads) t.join();

  std::set<EVP_PKEY*> objects;
  std::set<std::string> moduli;
  for (const auto& keys : taken)
    for (const PKeyRef& k : keys) {
      ASSERT_TRUE(k);
      EXPECT_EQ(EVP_PKEY_get_bits(k.get()), 2048);
      objects.insert(k.get());
      moduli.insert(rsaModulusKeyId(k.get()));
    }
  EXPECT_EQ(objects.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(moduli.size(), std::size_t{kThreads * kEach});
}

TEST(KeyPoolTest, FillsOnlyOnceAskedAndRefillsToCapacity) {
  KeyPool pool(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool.ready(), 0u) << "a pool nobody used must not cost anything";

  PKeyRef first = expectValue(pool.take());  // made here: nothing is ready yet
  ASSERT_TRUE(first);
  // The filler runs at low priority: on a loaded machine, under a sanitizer, it may take minutes.
  for (int i = 0; i < 6000 && pool.ready() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(pool.ready(), 2u);

  PKeyRef second = expectValue(pool.take());
  ASSERT_TRUE(second);
  EXPECT_NE(EVP_PKEY_eq(first.get(), second.get()), 1);
  EXPECT_LE(pool.ready(), 2u);
}

TEST(KeyPoolTest, WithoutCapacityEveryKeyIsMadeByTheCaller) {
  KeyPool pool(0);
  PKeyRef a = expectValue(pool.take()), b = expectValue(pool.take());
  ASSERT_TRUE(a && b);
  EXPECT_NE(EVP_PKEY_eq(a.get(), b.get()), 1);
  EXPECT_EQ(pool.ready(), 0u);
}

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::vector<PKeyRef> newKeys(std::size_t n) {
  std::vector<PKeyRef> keys;
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back(expectValue(generateRsaKey()));
  }
  return keys;
}

std::string pemsOf(const std::vector<PKeyRef>& keys) {
  std::string text;
  for (const PKeyRef& k : keys) text += rsaKeyPem(k.get());
  return text;
}

// The moduli of the keys in a pool file; a missing file holds none.
std::set<std::string> moduliInFile(const std::string& path) {
  std::set<std::string> moduli;
  for (const PemBlock& b : pemBlocks(readFile(path))) {
    Result<PKeyRef> key = parsePkcs1RsaKey(b.bytes);
    EXPECT_TRUE(key.ok()) << "the pool wrote something that is no key: " << key.error().text();
    if (key.ok()) moduli.insert(rsaModulusKeyId(key->get()));
  }
  return moduli;
}

std::set<std::string> moduliOf(const std::vector<PKeyRef>& keys) {
  std::set<std::string> moduli;
  for (const PKeyRef& k : keys) moduli.insert(rsaModulusKeyId(k.get()));
  return moduli;
}

// Generous: the pool fills at the lowest priority, which a busy machine may starve for minutes.
bool waitForReady(const KeyPool& pool, std::size_t n) {
  for (int i = 0; i < 6000 && pool.ready() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return pool.ready() >= n;
}

// A key that has left the pool is never in the file again: whatever the process does next, or
// when it stops at that moment, no later start can hand it out.
TEST(KeyPoolFileTest, KeptKeysAreHandedOutOnceAcrossRestarts) {
  TempDir dir;
  const std::string file = dir / "pool.pem";
  const std::vector<PKeyRef> seeded = newKeys(KeyPool::kHotKeys + 4);
  writeFile(file, pemsOf(seeded));
  const std::size_t capacity = seeded.size() + 2;
  std::vector<PKeyRef> given;
  auto expectNoneGivenInFile = [&] {
    for (const std::string& m : moduliInFile(file))
      EXPECT_EQ(moduliOf(given).count(m), 0u) << "a given key is still saved";
  };

  std::set<std::string> savedAtStop;
  {
    KeyPool pool(capacity, file, nullptr);
    given.push_back(expectValue(pool.take()));
    ASSERT_TRUE(given.back());
    EXPECT_GE(pool.ready(), seeded.size() - 1);
    EXPECT_EQ(moduliOf(seeded).count(rsaModulusKeyId(given.back().get())), 1u) << "the saved keys come first";
    EXPECT_EQ(moduliInFile(file).size(), seeded.size() - KeyPool::kHotKeys);
    expectNoneGivenInFile();
    {
      // Another process started from the same folder: the file is not its to take keys from,
      // nor to put its own in (the first pool may rewrite it meanwhile, so only keys are compared).
      KeyPool beside(capacity, file, nullptr);
      PKeyRef made = expectValue(beside.take());
      ASSERT_TRUE(made);
      EXPECT_EQ(moduliOf(seeded).count(rsaModulusKeyId(made.get())), 0u);
      EXPECT_EQ(moduliInFile(file).count(rsaModulusKeyId(made.get())), 0u);
    }

    // Refilled: the first new keys stay in memory, the ones beyond go to the file.
    ASSERT_TRUE(waitForReady(pool, capacity));
    EXPECT_EQ(moduliInFile(file).size(), seeded.size() - KeyPool::kHotKeys + 2);
    expectNoneGivenInFile();
    namespace fs = std::filesystem;
#ifndef _WIN32  // Windows keeps access in a list: tests/platform/owner_only_win32_test.cpp
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_FALSE(fs::exists(file + ".tmp"));
    savedAtStop = moduliInFile(file);
  }
  EXPECT_EQ(moduliInFile(file), savedAtStop) << "stopping loses the keys in memory, never rewrites the file";

  KeyPool restarted(capacity, file, nullptr);
  for (std::size_t i = 0; i < savedAtStop.size() + 2; ++i) {
    given.push_back(expectValue(restarted.take()));
    ASSERT_TRUE(given.back());
    if (i == 0) {
      EXPECT_EQ(savedAtStop.count(rsaModulusKeyId(given.back().get())), 1u) << "a restart uses the kept keys";
    }
    expectNoneGivenInFile();
  }
  EXPECT_EQ(moduliOf(given).size(), given.size()) << "a key was handed out twice";
}

// Whatever the file holds, the pool starts, hands out only sound keys of its own kind, and
// rewrites the file without the rest; the CA key above all never stays there.
TEST(KeyPoolFileTest, DamagedOrForeignFilesAreIgnored) {
  const std::vector<PKeyRef> keys = newKeys(2);
  const PKeyRef& good = keys[0];
  const PKeyRef& caKey = keys[1];
  const std::string goodPem = rsaKeyPem(good.get());
  PKeyRef small = adoptPKey(EVP_RSA_gen(1024));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, good.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const std::string pkcs8Pem(data, static_cast<std::size_t>(BIO_get_mem_data(bio, &data)));
  BIO_free(bio);
  std::string flipped = goodPem;
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string text;
    bool goodKeyUsable;
  };
  const Case cases[] = {
      {"text that is no PEM", "not a key pool\n", false},
      {"the CA key", rsaKeyPem(caKey.get()) + goodPem, true},
      {"a key given twice", goodPem + goodPem, true},
      {"a PKCS#8 block", pkcs8Pem, false},
      {"a 1024-bit key", rsaKeyPem(small.get()) + goodPem, true},
      {"a certificate", testing::pemOf(testing::selfSigned(good.get(), {{NID_commonName, "x"}}).get()) + goodPem, true},
      {"a key cut short", goodPem + goodPem.substr(0, goodPem.size() / 2), true},
      {"a changed character", flipped, false},
      {"a file far larger than any pool", goodPem + std::string(2 << 20, '\n'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir / "pool.pem";
    writeFile(file, c.text);
    {
      KeyPool pool(1, file, caKey);
      PKeyRef taken = expectValue(pool.take());
      ASSERT_TRUE(taken);
      EXPECT_NE(EVP_PKEY_eq(taken.get(), caKey.get()), 1);
      EXPECT_EQ(EVP_PKEY_get_bits(taken.get()), 2048);
      if (c.goodKeyUsable) {
        EXPECT_EQ(EVP_PKEY_eq(taken.get(), good.get()), 1);
      }
    }
    std::string left = readFile(file);
    EXPECT_EQ(left.find(rsaKeyPem(caKey.get())), std::string::npos);
    for (const PemBlock& b : pemBlocks(left)) EXPECT_EQ(b.label, "RSA PRIVATE KEY");
  }

  // A folder where the file should be: nothing is loaded or saved, and keys are still handed out.
  TempDir dir;
  std::filesystem::create_directory(dir / "pool.pem");
  KeyPool pool(KeyPool::kHotKeys + 1, dir / "pool.pem", caKey);
  ASSERT_TRUE(expectValue(pool.take()));
  ASSERT_TRUE(waitForReady(pool, KeyPool::kHotKeys + 1));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "pool.pem"));
}

}  // namespace
}  // namespace harrowbay::tls

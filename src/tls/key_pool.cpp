#include "tls/key_pool.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "base/logger.hpp"
#include "platform/owner_only.hpp"
#include "tls/key_pool_thread.hpp"
#include "tls/pem.hpp"

namespace harrowbay::tls {
namespace {

namespace fs = std::filesystem;

fs::path nativePath(const std::string& utf8) { return fs::path(reinterpret_cast<const char8_t*>(utf8.c_str())); }

void cleanse(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// The whole file; an absent file is an empty pool, not a failure.
Result<std::string> readPoolFile(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(nativePath(path), ec);
  if (st.type() == fs::file_type::not_found) return std::string();
  if (st.type() != fs::file_type::regular) return Error("not a regular file");
  // 64 keys take about 110 KB; something far larger is not ours and is not read into memory.
  if (fs::file_size(nativePath(path), ec) > (std::uintmax_t{1} << 20)) return Error("larger than 1 MiB");
  std::ifstream in(nativePath(path), std::ios::binary);
  if (!in) return Error("cannot be opened");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error("cannot be read");
  return text;
}

bool isPoolKey(EVP_PKEY* key) {
  BIGNUM* e = nullptr;
  const bool ok = EVP_PKEY_get_bits(key) == 2048 && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
                  BN_is_word(e, 65537);
  BN_free(e);
  return ok;
}

// Private and public halves belong together, so a damaged key is not found out by failing
// handshakes later. The library's own pairwise check also proves both primes, at ~100 ms a key;
// these identities take microseconds.
bool isConsistent(EVP_PKEY* key) {
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  BnPtr v[8];
  for (int i = 0; i < 8; ++i) {
    BIGNUM* got = nullptr;
    if (EVP_PKEY_get_bn_param(key, names[i], &got) != 1) return false;
    v[i].reset(got);
  }
  const BIGNUM *n = v[0].get(), *e = v[1].get(), *d = v[2].get(), *p = v[3].get(), *q = v[4].get();
  const BIGNUM *dp = v[5].get(), *dq = v[6].get(), *qinv = v[7].get();
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  BnPtr t(BN_new()), p1(BN_dup(p)), q1(BN_dup(q));
  if (!ctx || !t || !p1 || !q1 || !BN_sub_word(p1.get(), 1) || !BN_sub_word(q1.get(), 1)) return false;
  // a * b mod m == 1
  auto inverse = [&](const BIGNUM* a, const BIGNUM* b, const BIGNUM* m) {
    return BN_mod_mul(t.get(), a, b, m, ctx.get()) == 1 && BN_is_one(t.get());
  };
  return BN_mul(t.get(), p, q, ctx.get()) == 1 && BN_cmp(t.get(), n) == 0 && inverse(e, dp, p1.get()) &&
         inverse(e, dq, q1.get()) && inverse(e, d, p1.get()) && inverse(e, d, q1.get()) && inverse(qinv, q, p);
}

std::size_t countOf(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

KeyPool::KeyPool(std::size_t capacity) : capacity_(capacity), loaded_(true), saving_(false) {}

KeyPool::KeyPool(std::size_t capacity, std::string file, PKeyRef never)
    : capacity_(capacity),
      file_(std::move(file)),
      never_(std::move(never)),
      loaded_(file_.empty() || capacity == 0),
      saving_(!file_.empty()) {}

KeyPool::~KeyPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wanted_.notify_all();
  if (worker_.joinable()) worker_.join();
  dropSaved();
}

Error KeyPool::start() {
  if (capacity_ == 0) return {};
  Error err;
  std::call_once(started_, [this, &err] {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      err = Error(std::string("start key pool thread: ") + e.what());
      std::lock_guard lock(mu_);
      loaded_ = true;  // nothing will be loaded: takers must not wait for it
    }
  });
  return err;
}

Result<PKeyRef> KeyPool::take() {
  start();
  {
    std::unique_lock lock(mu_);
    // Reading the file takes milliseconds; a key made here instead would take far longer.
    loadDone_.wait(lock, [this] { return loaded_; });
    if (hot_.empty() && !saved_.empty()) claimSaved();
    if (!hot_.empty()) {
      PKeyRef key = std::move(hot_.front());
      hot_.pop_front();
      wanted_.notify_one();
      return key;
    }
  }
  wanted_.notify_one();
  return generateRsaKey();
}

std::size_t KeyPool::ready() const {
  std::lock_guard lock(mu_);
  return hot_.size() + saved_.size();
}

// Loading runs here, not in start(), so that start-up does not wait for it; at normal priority,
// so that the first handshakes do not wait long either.
void KeyPool::run() {
  {
    std::lock_guard lock(mu_);
    if (!loaded_) load();
    loaded_ = true;
  }
  loadDone_.notify_all();
  fill();
}

void KeyPool::load() {
  if (Error e = fileLock_.tryLock(file_ + ".lock")) {
    logf("[certs] 不使用密钥池文件 {}: {}; 密钥只留在内存中", file_, e.text());
    saving_ = false;
    return;
  }
  Result<std::string> read = readPoolFile(file_);
  if (!read.ok()) {
    logf("[certs] 已忽略密钥池文件 {}: {}", file_, read.error().text());
    return;
  }
  std::string text = *std::move(read);
  if (text.empty()) return;

  std::vector<PemBlock> blocks = pemBlocks(text);
  // Blocks after one that does not decode are never read: all of them count as unusable.
  std::size_t unusable = std::max(countOf(text, "-----BEGIN "), blocks.size()) - blocks.size();
  std::string reason = unusable ? "damaged PEM" : "";
  if (blocks.empty() && !unusable) {
    unusable = 1;
    reason = "no PEM block";
  }
  cleanse(text);
  for (PemBlock& block : blocks) {
    Error err;
    PKeyRef key;
    if (block.label != kRsaKeyPemLabel) {
      err = Error("a \"" + block.label + "\" block");
    } else if (Result<PKeyRef> parsed = parsePkcs1RsaKey(block.bytes); parsed.ok()) {
      key = *std::move(parsed);
    } else {
      err = parsed.error();
    }
    if (key && !isPoolKey(key.get())) err = Error("not a 2048-bit RSA key with exponent 65537");
    if (key && !err && never_ && EVP_PKEY_eq(key.get(), never_.get()) == 1) err = Error("the CA key");
    const bool repeated = key && !err && std::any_of(saved_.begin(), saved_.end(), [&](const Saved& s) {
                            return EVP_PKEY_eq(s.key.get(), key.get()) == 1;
                          });
    if (repeated) err = Error("a key given twice");
    if (key && !err && !isConsistent(key.get())) err = Error("private and public halves do not match");
    if (err) {
      if (!unusable++) reason = err.text();
    } else if (saved_.size() < capacity_) {
      saved_.push_back({std::move(key), pemEncode(block.label, block.bytes)});
    }
    cleanse(block.bytes);
  }
  if (!unusable) return;
  logf("[certs] 密钥池文件 {} 中 {} 个块不可用，已忽略 ({})", file_, unusable, reason);
  // Whatever else was there, the CA key above all, leaves the file now.
  if (Error e = writeSaved()) {
    logf("[certs] 无法重写密钥池文件 {}: {}; 其中的密钥不再使用", file_, e.text());
    dropSaved();
    saving_ = false;
  }
}

void KeyPool::fill() {
  lowerCurrentThreadPriority();
  std::unique_lock lock(mu_);
  for (;;) {
    wanted_.wait(lock, [this] { return stopping_ || hot_.size() + saved_.size() < capacity_; });
    if (stopping_) return;
    lock.unlock();
    Result<PKeyRef> made = generateRsaKey();
    // A failing random source fails the callers' own generation too, and they report it.
    if (!made.ok()) return;
    PKeyRef key = *std::move(made);
    std::string pem = file_.empty() ? std::string() : rsaKeyPem(key.get());
    lock.lock();
    if (!saving_ || pem.empty() || hot_.size() < kHotKeys) {
      hot_.push_back(std::move(key));
    } else {
      saved_.push_back({std::move(key), std::move(pem)});
      if (Error e = writeSaved()) {
        logf("[certs] 无法写入密钥池文件 {}: {}; 新密钥只留在内存中", file_, e.text());
        saving_ = false;
        // The file still holds what it held: only the new key may go straight to use.
        hot_.push_back(std::move(saved_.back().key));
        cleanse(saved_.back().pem);
        saved_.pop_back();
      }
    }
    cleanse(pem);
  }
}

void KeyPool::claimSaved() {
  const std::size_t n = std::min(kHotKeys, saved_.size());
  std::vector<Saved> claimed(std::make_move_iterator(saved_.begin()), std::make_move_iterator(saved_.begin() + n));
  saved_.erase(saved_.begin(), saved_.begin() + n);
  if (Error e = writeSaved()) {
    // The file may still hold every saved key: none of them can be used safely now.
    logf("[certs] 无法从密钥池文件 {} 取出密钥: {}; 其中的密钥不再使用", file_, e.text());
    saving_ = false;
    dropSaved();
    for (Saved& s : claimed) cleanse(s.pem);
    return;
  }
  for (Saved& s : claimed) {
    hot_.push_back(std::move(s.key));
    cleanse(s.pem);
  }
}

Error KeyPool::writeSaved() {
  if (saved_.empty()) {
    std::error_code ec;
    fs::remove(nativePath(file_), ec);
    return ec ? Error("remove " + file_ + ": " + ec.message()) : Error();
  }
  std::size_t size = 0;
  for (const Saved& s : saved_) size += s.pem.size();
  std::string text;
  text.reserve(size);  // no copies left behind by growing
  for (const Saved& s : saved_) text += s.pem;
  Error err = platform::replaceOwnerOnlyFile(file_, text);
  cleanse(text);
  return err;
}

void KeyPool::dropSaved() {
  for (Saved& s : saved_) cleanse(s.pem);
  saved_.clear();
}

}  // namespace harrowbay::tls

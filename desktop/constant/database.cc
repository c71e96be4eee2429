/*
 * Keeps text and small integers in LevelDB, each value encrypted on its way in and decrypted on
 * its way out. The public setters go through SetText, which seals the value and then puts it; the
 * getters go through Load, which gets the bytes and unseals them, and fall back to a default when
 * that fails. Integers travel as decimal text. The methods share the LevelDB handle and the key,
 * both set once by Open; Close clears the handle, and later calls then report a closed store
 * instead of touching it.
 */
#include "desktop/constant/database.h"

#include <fmt/format.h>
#include <leveldb/db.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdio>

#include "desktop/constant/settings.h"

namespace desktop::constant {

const Error ErrCipherTextTooShort = Error::New("cipherText too short");
const Error ErrStoreKeySize = Error::New("store key must be 32 bytes");

namespace {

// Both the length of the random vector and the length of the prefix that Unseal cuts off, so
// changing it would make stored values unreadable.
constexpr size_t kBlockSize = 16;
constexpr size_t kKeySize = 32;

// Flushes after each line so that it is not lost in the buffer if the process ends abruptly.
void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Takes the oldest error off the calling thread's OpenSSL queue. If the queue is empty the text is
// just what followed by "failed", as in "random: failed".
Error OpenSSLError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(std::string(what) + ": " + (code != 0 ? buf : "failed"));
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256 in CFB mode with 128-bit feedback, one direction.
Result<CipherCtx> NewCipher(std::string_view key, const unsigned char* iv, bool encrypt) {
  // OpenSSL is given only a pointer and reads 32 bytes from it, so the length has to be checked
  // here. Likewise iv must point at 16 readable bytes.
  if (key.size() != kKeySize) return ErrStoreKeySize;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr,
                                reinterpret_cast<const unsigned char*>(key.data()), iv, encrypt ? 1 : 0) != 1) {
    return OpenSSLError("aes-256-cfb");
  }
  return ctx;
}

// CFB works as a stream: the output is as long as the input, with no padding, so one update call
// does it all and no final call is needed. Empty input skips OpenSSL and gives an empty string.
Result<std::string> Run(EVP_CIPHER_CTX* ctx, std::string_view in) {
  std::string out(in.size(), '\0');
  int n = 0;
  if (!in.empty() && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                      reinterpret_cast<const unsigned char*>(in.data()),
                                      static_cast<int>(in.size())) != 1) {
    return OpenSSLError("aes-256-cfb");
  }
  return out;
}

// Go's strconv.Atoi on a stored integer: an optional sign and decimal digits.
Result<int> Atoi(std::string_view s) {
  std::string_view digits = s;
  // from_chars accepts a minus but not a plus, so a plus is taken off first. That would let "+-5"
  // through as -5, which the last test of the condition below refuses.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end test refuses trailing characters, as in "12x". It comes before the range test, so an
  // oversized number followed by a letter counts as invalid syntax, not as out of range.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size() ||
      (digits.front() == '-' && s.front() == '+')) {
    return Error::New("parsing \"" + std::string(s) + "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) return Error::New("parsing \"" + std::string(s) + "\": value out of range");
  return v;
}

}  // namespace

// The result is 16 bytes longer than the plaintext: "hello" gives 21 bytes and an empty text gives
// 16. iv points into out, so out must not grow until the cipher has been set up with it.
Result<std::string> Seal(std::string_view key, std::string_view plaintext) {
  std::string out(kBlockSize, '\0');
  auto* iv = reinterpret_cast<unsigned char*>(out.data());
  if (key.size() != kKeySize) {
    Print("encrypt NewCipher Error: " + ErrStoreKeySize.Message() + "\n");
    return ErrStoreKeySize;
  }
  // A fresh vector for each call makes equal values seal to different bytes. With a repeated
  // vector and key, texts that begin alike would also begin alike when sealed.
  if (RAND_bytes(iv, static_cast<int>(kBlockSize)) != 1) {
    Error err = OpenSSLError("random");
    Print("encrypt ReadFull Error: " + err.Message() + "\n");
    return err;
  }
  Result<CipherCtx> ctx = NewCipher(key, iv, true);
  if (!ctx) {
    Print("encrypt NewCipher Error: " + ctx.error().Message() + "\n");
    return ctx.error();
  }
  Result<std::string> ct = Run(ctx->get(), plaintext);
  if (!ct) return ct.error();
  out += *ct;
  return out;
}

Result<std::string> Unseal(std::string_view key, std::string_view sealed) {
  if (key.size() != kKeySize) {
    Print("decrypt NewCipher Error: " + ErrStoreKeySize.Message() + "\n");
    return ErrStoreKeySize;
  }
  // Exactly 16 bytes is valid and unseals to an empty text. This error is returned without a line
  // of its own; Load prints one.
  if (sealed.size() < kBlockSize) return ErrCipherTextTooShort;
  Result<CipherCtx> ctx = NewCipher(key, reinterpret_cast<const unsigned char*>(sealed.data()), false);
  if (!ctx) {
    Print("decrypt NewCipher Error: " + ctx.error().Message() + "\n");
    return ctx.error();
  }
  return Run(ctx->get(), sealed.substr(kBlockSize));
}

Result<std::unique_ptr<DataBase>> DataBase::Open(const std::string& path) {
  return Open(path, CurrentSettings().StoreKey);
}

Result<std::unique_ptr<DataBase>> DataBase::Open(const std::string& path, std::string key) {
  // Checked before LevelDB is called, so a key of the wrong size creates nothing on disk.
  if (key.size() != kKeySize) return ErrStoreKeySize;
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  // LevelDB locks the folder while it is open, so a second Open of the same path fails until the
  // first store is closed.
  leveldb::Status st = leveldb::DB::Open(options, path, &db);
  if (!st.ok()) return Error::New(st.ToString());
  // Plain new, because the constructor is private and std::make_unique could not reach it. The
  // object owns db from here on.
  return std::unique_ptr<DataBase>(new DataBase(db, std::move(key)));
}

DataBase::DataBase(leveldb::DB* db, std::string key) : db_(db), key_(std::move(key)) {}

DataBase::~DataBase() { Close(); }

// May be called again, and the destructor does so after an explicit Close: deleting a null pointer
// does nothing. The null also tells the other methods that the store is closed.
void DataBase::Close() {
  delete db_;
  db_ = nullptr;
}

namespace {

// Copies nothing; the slice is valid only as long as the bytes behind s.
leveldb::Slice ToSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }

// Stands in for LevelDB's own status once the handle is null, so a closed store takes the same
// error path as a failed read or write.
const leveldb::Status& Closed() {
  static const leveldb::Status st = leveldb::Status::IOError("store closed");
  return st;
}

}  // namespace

void DataBase::SetText(std::string_view key, std::string_view name, std::string_view v) {
  // Sealing comes before the put, so a failure here leaves the stored record untouched.
  Result<std::string> sealed = Seal(key_, v);
  if (!sealed) {
    Print(fmt::format("Set{} encrypt Error: {}\n", name, sealed.error().Message()));
    return;
  }
  // Default write options do not wait for the disk: a completed put survives a crash of the
  // process, but a crash of the machine may lose it.
  leveldb::Status st = db_ != nullptr ? db_->Put(leveldb::WriteOptions(), ToSlice(key), *sealed) : Closed();
  if (!st.ok()) Print(fmt::format("Set{} Put Error: {}\n", name, st.ToString()));
}

void DataBase::SetInt(std::string_view key, std::string_view name, int v) { SetText(key, name, std::to_string(v)); }

std::optional<std::string> DataBase::Load(std::string_view key, std::string_view name) {
  std::string raw;
  // A record that was never set also comes back as a failed status (not found), so reading a new
  // store prints a line for each getter called.
  leveldb::Status st = db_ != nullptr ? db_->Get(leveldb::ReadOptions(), ToSlice(key), &raw) : Closed();
  if (!st.ok()) {
    Print(fmt::format("{} Get Error: {}\n", name, st.ToString()));
    return std::nullopt;
  }
  Result<std::string> plain = Unseal(key_, raw);
  if (!plain) {
    Print(fmt::format("{} decrypt Error: {}\n", name, plain.error().Message()));
    return std::nullopt;
  }
  return std::move(*plain);
}

// An empty result can mean a stored empty text, a missing record or a failure; the caller cannot
// tell them apart.
std::string DataBase::GetText(std::string_view key, std::string_view name) {
  std::optional<std::string> v = Load(key, name);
  return v ? std::move(*v) : std::string();
}

int DataBase::GetInt(std::string_view key, std::string_view name) {
  std::optional<std::string> text = Load(key, name);
  // Load has already printed the reason, so no second line is added. A stored 5 looks the same to
  // the caller as this default.
  if (!text) return 5;
  Result<int> v = Atoi(*text);
  if (!v) {
    Print(fmt::format("{} Atoi Error: {}\n", name, v.error().Message()));
    return 5;
  }
  return *v;
}

// The second argument is only for the printed lines, where SetText puts "Set" in front of it, as
// in "SetExpiredDate Put Error". The record is found by the key alone.
void DataBase::SetExpiredDate(std::string_view v) { SetText(kExpiredDate, "ExpiredDate", v); }
void DataBase::SetLoginStatus(int v) { SetInt(kLoginStatus, "LoginStatus", v); }
void DataBase::SetUserStatus(int v) { SetInt(kUserStatus, "UserStatus", v); }
void DataBase::SetVPNMode(int v) { SetInt(kVPNMode, "VPNMode", v); }
void DataBase::SetEmail(std::string_view v) { SetText(kEmail, "Email", v); }
void DataBase::SetConfig(std::string_view v) { SetText(kConfig, "Config", v); }
void DataBase::SetRegion(std::string_view v) { SetText(kRegion, "Region", v); }
void DataBase::SetBackgroundImg(std::string_view v) { SetText(kBackgroundImg, "BackgroundImg", v); }
void DataBase::SetButtonImg(std::string_view v) { SetText(kButtonImg, "ButtonImg", v); }
void DataBase::SetNotification(std::string_view v) { SetText(kNotification, "Notification", v); }

std::string DataBase::ExpiredDate() { return GetText(kExpiredDate, "ExpiredDate"); }
int DataBase::LoginStatus() { return GetInt(kLoginStatus, "LoginStatus"); }
int DataBase::UserStatus() { return GetInt(kUserStatus, "UserStatus"); }
int DataBase::VPNMode() { return GetInt(kVPNMode, "VPNMode"); }
std::string DataBase::Email() { return GetText(kEmail, "Email"); }
std::string DataBase::Config() { return GetText(kConfig, "Config"); }
std::string DataBase::Region() { return GetText(kRegion, "Region"); }
std::string DataBase::BackgroundImg() { return GetText(kBackgroundImg, "BackgroundImg"); }
std::string DataBase::ButtonImg() { return GetText(kButtonImg, "ButtonImg"); }
// The notice's lines have always begun in lower case.
std::string DataBase::Notification() { return GetText(kNotification, "notification"); }

void DataBase::Logout() {
  // The deletes are separate, so one failure prints its line and the rest still go ahead. Deleting
  // a record that does not exist counts as success in LevelDB. Afterwards the getters for these
  // records return their defaults.
  for (std::string_view key : {kExpiredDate, kLoginStatus, kEmail, kRegion, kConfig, kUserStatus, kVPNMode}) {
    leveldb::Status st = db_ != nullptr ? db_->Delete(leveldb::WriteOptions(), ToSlice(key)) : Closed();
    // This line names the record by its key in the store, not by the name the other lines use.
    if (!st.ok()) Print(fmt::format("delete: {} err: {}\n", key, st.ToString()));
  }
}

}  // namespace desktop::constant

// The desktop application's encrypted local store: ten records in a LevelDB
// store, each value sealed with AES-256-CFB under a 16-byte random vector
// that goes in front of it (no integrity check: a wrong key reads garbage).
//
// No failure reaches the caller: setters print a line and keep the old value,
// getters print a line and return the record's default. Lines go to standard
// output (the program's log file). Every method may be called from several
// threads at once, as the store allows; Close must come after the last call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace leveldb {
class DB;
}  // namespace leveldb

namespace desktop::constant {

using core::Error;
using core::Result;

extern const Error ErrCipherTextTooShort;  // "cipherText too short"
extern const Error ErrStoreKeySize;        // "store key must be 32 bytes"

// The sealed form: vector, then the AES-256-CFB128 ciphertext. key is 32 bytes.
Result<std::string> Seal(std::string_view key, std::string_view plaintext);
Result<std::string> Unseal(std::string_view key, std::string_view sealed);

class DataBase {
 public:
  // The records' keys in the store.
  static constexpr std::string_view kExpiredDate = "bcb375f3-2a83-5bce-93c1-f99d22b6b8da";
  static constexpr std::string_view kLoginStatus = "66af67f1-727e-5bcd-a82e-057eb67b8869";
  static constexpr std::string_view kEmail = "ed9776df-370c-478c-886d-9e79e33518e2";
  static constexpr std::string_view kRegion = "249e9c0e-c890-42b3-ac26-bf2dd25463d1";
  static constexpr std::string_view kConfig = "2117ae1e-8d68-4786-9e47-9fceb892ec77";
  static constexpr std::string_view kUserStatus = "fc88453b-fec5-4946-9766-b89dc95d55dd";
  static constexpr std::string_view kVPNMode = "39999a40-4ff6-415a-b0f4-ff6eef4ffc92";
  static constexpr std::string_view kBackgroundImg = "3b3bba40-10f4-4394-b0ff-abe874639c76";
  static constexpr std::string_view kButtonImg = "08e2e6cb-a707-4ba2-b387-dfd3c17ba9bf";
  static constexpr std::string_view kNotification = "878be22d-468e-4866-b247-3ca7430ed1db";

  // Opens (creating when missing) the store in the folder path, sealing with
  // the StoreKey setting, or with key.
  static Result<std::unique_ptr<DataBase>> Open(const std::string& path);
  static Result<std::unique_ptr<DataBase>> Open(const std::string& path, std::string key);
  ~DataBase();
  DataBase(const DataBase&) = delete;
  DataBase& operator=(const DataBase&) = delete;

  void Close();

  void SetExpiredDate(std::string_view v);
  void SetLoginStatus(int v);
  void SetUserStatus(int v);
  void SetVPNMode(int v);
  void SetEmail(std::string_view v);
  void SetConfig(std::string_view v);
  void SetRegion(std::string_view v);
  void SetBackgroundImg(std::string_view v);
  void SetButtonImg(std::string_view v);
  void SetNotification(std::string_view v);

  std::string ExpiredDate();  // ""
  int LoginStatus();          // 5
  int UserStatus();           // 5
  int VPNMode();              // 5
  std::string Email();
  std::string Config();
  std::string Region();
  std::string BackgroundImg();
  std::string ButtonImg();
  std::string Notification();

  // Deletes ExpiredDate, LoginStatus, Email, Region, Config, UserStatus and
  // VPNMode; the pictures' records and the notice stay.
  void Logout();

 private:
  DataBase(leveldb::DB* db, std::string key);
  // name: the record's name as its lines spell it.
  void SetText(std::string_view key, std::string_view name, std::string_view v);
  void SetInt(std::string_view key, std::string_view name, int v);
  // The unsealed value; on failure the line is printed and nothing returned.
  std::optional<std::string> Load(std::string_view key, std::string_view name);
  std::string GetText(std::string_view key, std::string_view name);
  int GetInt(std::string_view key, std::string_view name);

  leveldb::DB* db_;  // null once closed
  std::string key_;
};

}  // namespace desktop::constant

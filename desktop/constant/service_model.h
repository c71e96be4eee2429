// The service's answer records. Every member is optional; a member that is
// present with the wrong JSON type makes the whole answer a failure, members
// nobody declared are ignored, and null counts as absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/constant/config.h"
#include "core/common/error.h"

namespace desktop::constant {

using core::Error;
using core::Result;

struct ButtonDetails {
  std::optional<std::string> Title, Url;
};

struct Assets {
  std::optional<std::map<std::string, std::string>> Background;
  std::optional<std::map<std::string, ButtonDetails>> Button;
};

using ServerMap = std::map<std::string, std::vector<Reality>>;

struct Traffic {
  std::optional<constant::Assets> Assets;
  std::optional<ServerMap> Conf2;
  std::optional<std::string> Conf2JSON;  // "conf2" as the service wrote it
  std::optional<int64_t> Download, IsExpired, Maximum, Total, Upload;
  std::optional<std::string> Email, Uuid;
};

struct Bonus {
  std::optional<int64_t> BonusOut, BonusTotal;
};

struct ProStat {
  std::optional<int64_t> InvitedUserCount, InvitedUserCount7d, PayUserCount, PayUserCount7d;
};

struct Stat {
  std::optional<int64_t> Download, Quota, Total, Upload;
};

struct User {
  std::optional<std::string> Noti;
  std::optional<constant::Bonus> Bonus;
  std::optional<std::string> Code;
  std::optional<int64_t> ConfigId, Days, Deleted;
  std::optional<std::string> Email, ExpiredDate;
  std::optional<int64_t> Id;
  std::optional<bool> IsInvited;
  std::optional<std::string> LastLoginDate;
  std::optional<int64_t> Pro;
  std::optional<constant::ProStat> ProStat;
  std::optional<std::string> RegisterDate;
  std::optional<constant::Stat> Stat;
  std::optional<constant::Traffic> Traffic;
};

struct LoginModel {
  std::optional<int64_t> LoginStatus;
  std::optional<std::string> LoginText;
  std::optional<constant::User> User;
  std::optional<int64_t> UserStatus;
  std::optional<std::string> UserText;
};

struct VerModel {
  std::optional<int64_t> Build;
  std::optional<std::string> Changelog;
  std::optional<std::string> V;
};

// Errors name the member: `member "user.traffic.port": want integer`.
Result<LoginModel> DecodeLoginModel(std::string_view json);
Result<VerModel> DecodeVerModel(std::string_view json);
// A server map (the stored Config record).
Result<ServerMap> DecodeServerMap(std::string_view json);

}  // namespace desktop::constant

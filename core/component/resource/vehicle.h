// Vehicles: where a provider's raw bytes come from. A FileVehicle reads a
// local file; an HTTPVehicle downloads a URL (its local copy is the fetcher's
// business).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/runtime.h"
#include "core/constant/provider/provider.h"

namespace core::resource {

using constant::provider::Vehicle;
using constant::provider::VehiclePtr;

class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  // The whole file, read on the blocking pool.
  Task<Result<std::string>> Read() override;
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::File; }

 private:
  std::string path_;
};

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path);

inline constexpr std::chrono::seconds kHTTPVehicleTimeout{20};

class HTTPVehicle final : public Vehicle {
 public:
  HTTPVehicle(std::string url, std::string path) : url_(std::move(url)), path_(std::move(path)) {}
  std::string Url() const { return url_; }
  std::string Path() const override { return path_; }
  // One GET through the core's HTTP client, 20 s for request and body. Only a
  // 2xx status gives the body; any other fails with the status line's text
  // ("404 Not Found").
  Task<Result<std::string>> Read() override;
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::HTTP; }

 private:
  std::string url_;
  std::string path_;
};

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path);

// Blocking file helpers; call them on the blocking pool.
namespace file {
// The whole file; the error names the path ("open <path>: <reason>").
Result<std::string> ReadAll(const std::string& path);
// Creates missing parent directories (0755), then writes the file whole
// (created or truncated, 0666 before the umask).
Error SafeWrite(const std::string& path, std::string_view data);
}  // namespace file

// Downloads url into path for the data files (MMDB, GeoIP, GeoSite): one GET
// with the single header User-Agent "quorl", ctx bounding the whole transfer.
// Only a 2xx status is taken (any other fails with the status line's text);
// the body streams into a temporary file beside path, which replaces path by
// a rename once complete and accepted by verify (called on the blocking pool
// with the temporary file's path; none: any body), so a failed or rejected
// download leaves the old file as it was.
using DownloadVerifier = std::function<Error(const std::string& path)>;
Task<Error> Download(ContextPtr ctx, std::string url, std::string path, DownloadVerifier verify = nullptr);

}  // namespace core::resource

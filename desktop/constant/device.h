// The device's identity as a login reports it.
#pragma once

#include <string>

#include "core/common/error.h"

namespace desktop::constant {

struct DeviceID {
  std::string MachineID;       // /etc/machine-id, "{" and "}" trimmed
  std::string ProductName;     // NAME of /etc/os-release
  std::string DisplayVersion;  // VERSION_ID of /etc/os-release; "" when missing
  std::string HostName;
  std::string Spec;  // the DeviceSpec setting
};

// From the given files and the host name; fails when the machine id, the
// product name or the host name cannot be read.
core::Result<DeviceID> ReadDeviceID(const std::string& machine_id_file, const std::string& os_release_file);

// ReadDeviceID of this machine; a failure ends the process with a fatal
// line holding the error's text.
DeviceID GetDeviceID();

}  // namespace desktop::constant

// The geodata settings (GeoIP by the MMDB file or by the GeoIP data file,
// the loader name, the download addresses) and the preparation that makes
// sure the GeoIP data in use exists and is valid, downloading it when it is
// missing or broken.
//
// Only the MMDB branch exists so far: in geodata mode InitGeoIP fails with
// ErrGeoIPUnavailable until the data-file loaders are built.
#pragma once

#include <string>

#include "core/common/error.h"

namespace core::geodata {

// "GeoIP data loader is not available".
extern const Error ErrGeoIPUnavailable;

// GeoIP by the GeoIP data file (true) or by the MMDB file (false, default).
bool GeodataMode();
void SetGeodataMode(bool on);
// "memconservative" by default; "memc" is taken as "memconservative".
std::string LoaderName();
void SetLoader(std::string name);
// The download addresses (configuration keys geoip, geosite and mmdb under
// geox-url); empty until configuration sets them.
std::string GeoIPURL();
std::string GeoSiteURL();
std::string MMDBURL();
void SetGeoIPURL(std::string url);
void SetGeoSiteURL(std::string url);
void SetMMDBURL(std::string url);

// Makes sure the GeoIP data exists and is valid. MMDB mode: a missing file
// is downloaded; unless this process has verified it already, a file that
// does not open is removed and downloaded once more. Concurrent callers wait
// for the one running. Blocks while it downloads (up to 90 s): call it from
// configuration parsing or the start call, never while other work waits on
// the calling thread.
Error InitGeoIP();

}  // namespace core::geodata

// Helpers of the HTTP/2 client and server over libnghttp2 (internal to
// core/common/net/http2; included by its .cc files only).
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "core/common/error.h"
#include "core/common/net/http2/conn_base.h"

namespace core::net::http2::internal {

// Writes into the body pipe of a stream that has closed.
inline const Error ErrStreamClosed = Error::New("http2: stream closed");

inline Error H2Error(const char* what, long code) {
  return Error::New(fmt::format("http2: {}: {}", what, nghttp2_strerror(static_cast<int>(code))));
}

// A header field that points into name and value (which outlive the submit).
inline nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// The data provider's callback over a BodyPipe.
inline ssize_t ReadPipe(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                        nghttp2_data_source* source, void*) {
  return static_cast<ssize_t>(ConnBase::TakeFromPipe(source->ptr, buf, length, data_flags));
}

}  // namespace core::net::http2::internal

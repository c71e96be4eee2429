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

// Makes the session (a server's when server) with Shim's callbacks and
// submits SETTINGS: first, then the stream window; a connection window above
// the protocol's initial one is opened at once. The window goes back only as
// the caller reads, so an unread body holds at most streamWindow bytes here.
template <class Shim>
Error OpenSession(nghttp2_session** h2, void* user, bool server, nghttp2_settings_entry first, uint32_t streamWindow,
                  uint32_t connWindow) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
  Error err;
  if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&opt) != 0) {
    err = Error::New("http2: out of memory");
  } else {
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Shim::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, Shim::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Shim::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Shim::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Shim::OnStreamClose);
    nghttp2_session_callbacks_set_send_data_callback(cbs, Shim::SendData);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = server ? nghttp2_session_server_new2(h2, cbs, user, opt) : nghttp2_session_client_new2(h2, cbs, user, opt);
    if (rv != 0) err = H2Error("session", rv);
  }
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(opt);
  if (err) return err;
  nghttp2_settings_entry settings[] = {first, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, streamWindow}};
  int rv = nghttp2_submit_settings(*h2, NGHTTP2_FLAG_NONE, settings, 2);
  if (rv == 0 && connWindow > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
    rv = nghttp2_session_set_local_window_size(*h2, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(connWindow));
  if (rv != 0) return H2Error("settings", rv);
  return Error();
}

}  // namespace core::net::http2::internal

/*
 * Moves bytes between the upstream connection and TLS during the handshake, then between it and
 * the application. The handshake readers either hash what arrives or split it into records, unmask
 * the tagged ones and queue the result for TLS; DataConn later strips record framing on read and
 * adds it on write. Both record readers work in the same order: hand out what is ready, report a
 * stored error, take a buffered record, and only then read upstream. Version 3 tags are chained,
 * so its records must be checked and tagged in wire order.
 */
#include "core/transport/shadowtls/conn.h"

#include <algorithm>

#include <openssl/sha.h>

namespace core::transport::shadowtls {

namespace {
// Room asked of the record buffer per upstream read.
constexpr size_t kReadRoom = 4 * (kHeaderSize + kMaxWritePayload + kTagSize);
// Data per upstream write: four records.
constexpr size_t kWriteBatch = 4 * kMaxWritePayload;
}  // namespace

Task<IoResult> HashReadConn::Read(std::span<uint8_t> p) {
  IoResult r = co_await up_->Read(p);
  // Hashes r.n bytes even when the read also reports an error, so Sum covers exactly what the
  // caller received.
  hmac_.Write(p.first(r.n));
  co_return r;
}

// A tagged record leaves four bytes shorter: a 104-byte payload becomes a fresh header announcing
// 100 and the unmasked data. A record that fails the tag check is copied out unchanged and raises
// no error here.
Error HandshakeStream::Process(Frame f) {
  if (f.Type == kHandshake && !have_random_) {
    // ServerHello: type 2, length 3, version 2, random 32.
    if (f.Payload.size() >= 38 && f.Payload[0] == 2) {
      // Offset 6 is 1 + 3 + 2, and 6 + 32 gives the 38 bytes required above.
      std::copy_n(f.Payload.begin() + 6, 32, server_random_.begin());
      have_random_ = true;
      hmac_ = HmacSha1(password_);
      hmac_.Write(server_random_);
      std::string seed = password_;
      seed.append(reinterpret_cast<const char*>(server_random_.data()), server_random_.size());
      SHA256(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), mask_.data());
    }
  } else if (f.Type == kApplicationData && have_random_ && CheckHandshakeTag(hmac_, f.Payload)) {
    authorized_ = true;
    std::span<uint8_t> data = f.Payload.subspan(kTagSize);
    // This works in place in the reader's buffer and so alters f.Bytes too, which is why the
    // branch returns before the plain copy below. The mask restarts with each record, and byte 32
    // uses mask_[0] again.
    for (size_t i = 0; i < data.size(); i++) data[i] ^= mask_[i % mask_.size()];
    PutHeader(out_, kApplicationData, data.size());
    out_.insert(out_.end(), data.begin(), data.end());
    return {};
  }
  out_.insert(out_.end(), f.Bytes.begin(), f.Bytes.end());
  return {};
}

Task<IoResult> HandshakeStream::Read(std::span<uint8_t> p) {
  for (;;) {
    if (out_pos_ < out_.size()) {
      const size_t n = std::min(p.size(), out_.size() - out_pos_);
      std::copy_n(out_.begin() + static_cast<ptrdiff_t>(out_pos_), n, p.begin());
      out_pos_ += n;
      if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
      }
      co_return IoResult{n, Error()};
    }
    // Checked after out_, so records restored ahead of a bad one still reach the caller.
    if (err_) co_return IoResult{0, err_};
    Result<std::optional<Frame>> f = reader_.Next();
    if (!f.ok()) {
      err_ = f.error();
      continue;
    }
    if (*f) {
      if (Error e = Process(**f)) err_ = e;
      continue;
    }
    std::span<uint8_t> room = reader_.Space(kReadRoom);
    IoResult r = co_await up_->Read(room);
    reader_.Commit(r.n);
    if (r.err) {
      if (r.n > 0) continue;  // what came with the error is handed out first
      // Leftover bytes here are an incomplete record, so the stream was cut rather than closed at
      // a record boundary.
      if (r.err.Is(ErrEOF) && !reader_.Pending().empty()) co_return IoResult{0, ErrUnexpectedEOF};
      co_return IoResult{0, r.err};
    }
  }
}

// The tag waits for the first Write that has data; an empty Write sends nothing and keeps it.
DataConn::DataConn(net::ConnPtr up, std::array<uint8_t, kV2TagSize> first_tag)
    : net::WrapperConn(std::move(up)), v3_(false), first_tag_(first_tag) {}

// pending brings bytes the handshake stream received but had not parsed; Read takes records from
// it before it asks upstream for more.
DataConn::DataConn(net::ConnPtr up, HmacSha1 add, HmacSha1 verify, HmacSha1 ignore, FrameReader pending)
    : net::WrapperConn(std::move(up)),
      v3_(true),
      reader_(std::move(pending)),
      verify_(verify),
      ignore_(ignore),
      add_(add) {}

Task<IoResult> DataConn::Read(std::span<uint8_t> p) {
  for (;;) {
    if (!payload_.empty()) {
      size_t n = 0;
      // Whole records already received fill the rest of p.
      for (;;) {
        // With p of 100 bytes and records of 60 and 80, the first gives 60, the second 40, and its
        // other 40 wait in payload_ for the next call.
        const size_t k = std::min(p.size() - n, payload_.size());
        std::copy_n(payload_.begin(), k, p.begin() + static_cast<ptrdiff_t>(n));
        payload_ = payload_.subspan(k);
        n += k;
        if (n == p.size() || !payload_.empty()) break;
        // Only buffered records are tried here, so a caller that already has data does not wait
        // for the network.
        Result<std::optional<Frame>> f = reader_.Next();
        if (!f.ok()) {
          // Stored rather than returned: the n bytes already copied go out now, and the next call
          // reports the error.
          read_err_ = f.error();
          break;
        }
        if (!*f) break;
        if (v3_) {
          Result<V3Kind> kind = ClassifyV3(**f, verify_, ignore_);
          if (!kind.ok()) {
            read_err_ = kind.error();
            break;
          }
          // An ignored record leaves payload_ empty, so the next pass copies nothing and goes on
          // to the record after it.
          if (*kind == V3Kind::kData) payload_ = (*f)->Payload.subspan(kTagSize);
        } else {
          if (Error e = CheckV2(**f)) {
            read_err_ = e;
            break;
          }
          payload_ = (*f)->Payload;
        }
      }
      co_return IoResult{n, Error()};
    }
    if (read_err_) co_return IoResult{0, read_err_};
    Result<std::optional<Frame>> f = reader_.Next();
    if (!f.ok()) {
      read_err_ = f.error();
      continue;
    }
    if (*f) {
      if (v3_) {
        Result<V3Kind> kind = ClassifyV3(**f, verify_, ignore_);
        if (!kind.ok()) {
          read_err_ = kind.error();
        } else if (*kind == V3Kind::kData) {
          payload_ = (*f)->Payload.subspan(kTagSize);
        }
      } else if (Error e = CheckV2(**f)) {
        read_err_ = e;
      } else {
        payload_ = (*f)->Payload;
      }
      continue;
    }
    // payload_ is empty at this point. It has to be, because Space may move or reallocate the
    // buffer it points into.
    std::span<uint8_t> room = reader_.Space(kReadRoom);
    IoResult r = co_await up_->Read(room);
    reader_.Commit(r.n);
    if (r.err) {
      if (r.n > 0) continue;
      if (r.err.Is(ErrEOF) && !reader_.Pending().empty()) {
        read_err_ = ErrUnexpectedEOF;
        continue;
      }
      if (r.err.Is(ErrEOF)) read_err_ = r.err;
      co_return IoResult{0, r.err};  // deadlines and cancellation are not final
    }
  }
}

// The count returned is caller data, without headers or tags, and grows only after a whole batch
// is written. If the second batch fails, the result is 65536 with the error.
Task<IoResult> DataConn::Write(std::span<const uint8_t> p) {
  if (write_err_) co_return IoResult{0, write_err_};
  size_t done = 0;
  while (done < p.size()) {
    const size_t batch = std::min(kWriteBatch, p.size() - done);
    out_.clear();
    size_t put = 0;
    while (put < batch) {
      std::span<const uint8_t> piece;
      if (first_tag_) {
        // The tag takes 8 bytes of the first record's room: a first write of 20000 bytes becomes
        // pieces of 16376 and 3624.
        piece = p.subspan(done + put, std::min(batch - put, kMaxWritePayload - kV2TagSize));
        PutHeader(out_, kApplicationData, kV2TagSize + piece.size());
        out_.insert(out_.end(), first_tag_->begin(), first_tag_->end());
        first_tag_.reset();
      } else if (v3_) {
        piece = p.subspan(done + put, std::min(batch - put, kMaxWritePayload));
        PutHeader(out_, kApplicationData, kTagSize + piece.size());
        // This advances add_ before anything is sent, so a failed batch could not be rebuilt with
        // the same tags; write_err_ makes later writes fail at once.
        std::array<uint8_t, kTagSize> tag = NextTag(add_, piece);
        out_.insert(out_.end(), tag.begin(), tag.end());
      } else {
        piece = p.subspan(done + put, std::min(batch - put, kMaxWritePayload));
        PutHeader(out_, kApplicationData, piece.size());
      }
      out_.insert(out_.end(), piece.begin(), piece.end());
      put += piece.size();
    }
    IoResult r = co_await up_->Write(out_);
    if (r.err) {
      write_err_ = r.err;  // a record may have been cut
      co_return IoResult{done, r.err};
    }
    done += batch;
  }
  co_return IoResult{done, Error()};
}

}  // namespace core::transport::shadowtls

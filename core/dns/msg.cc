/*
 * Converts DNS messages between wire bytes, structs and text. Unpack reads the header, then moves
 * a Reader through questions and records; PackTo writes the same order through a Compressor that
 * shortens repeated names. Names in structs are escaped text, whereas Rdata holds wire bytes, with
 * the names of known types uncompressed so that a record can be repacked at another offset.
 * RdataLayout is the common table that tells reading, packing and Target where names sit in rdata.
 * Scratch buffers are per thread and keep their capacity between messages.
 */
#include "core/dns/msg.h"

#include <array>
#include <random>

#include <fmt/format.h>

namespace core::dns {

const Error ErrBufTooShort = Error::New("dns: buffer size too small");
const Error ErrBadName = Error::New("dns: bad domain name");
const Error ErrBadPointer = Error::New("dns: bad compression pointer");
const Error ErrBadRdata = Error::New("dns: bad rdata");
const Error ErrBadOpt = Error::New("dns: bad OPT record");
const Error ErrTooLarge = Error::New("dns: message too large");
const Error ErrExtendedRcode = Error::New("dns: extended rcode needs an OPT record");

// --- mnemonics ---

std::string_view RcodeToString(int rcode) {
  // A code without a mnemonic gives an empty view; Msg::String then prints the number.
  switch (rcode) {
    case RcodeSuccess: return "NOERROR";
    case RcodeFormatError: return "FORMERR";
    case RcodeServerFailure: return "SERVFAIL";
    case RcodeNameError: return "NXDOMAIN";
    case RcodeNotImplemented: return "NOTIMP";
    case RcodeRefused: return "REFUSED";
    case RcodeYXDomain: return "YXDOMAIN";
    case RcodeYXRrset: return "YXRRSET";
    case RcodeNXRrset: return "NXRRSET";
    case RcodeNotAuth: return "NOTAUTH";
    case RcodeNotZone: return "NOTZONE";
    case RcodeBadVers: return "BADVERS";
    case RcodeBadKey: return "BADKEY";
    case RcodeBadTime: return "BADTIME";
    case RcodeBadMode: return "BADMODE";
    case RcodeBadName: return "BADNAME";
    case RcodeBadAlg: return "BADALG";
    case RcodeBadTrunc: return "BADTRUNC";
    case RcodeBadCookie: return "BADCOOKIE";
    default: return {};
  }
}

std::string_view OpcodeToString(int opcode) {
  switch (opcode) {
    case OpcodeQuery: return "QUERY";
    case OpcodeIQuery: return "IQUERY";
    case OpcodeStatus: return "STATUS";
    case OpcodeNotify: return "NOTIFY";
    case OpcodeUpdate: return "UPDATE";
    default: return {};
  }
}

std::string TypeToString(uint16_t type) {
  // Types not listed take the RFC 3597 form: 65280 gives TYPE65280.
  switch (type) {
    case TypeNone: return "None";
    case TypeA: return "A";
    case TypeNS: return "NS";
    case TypeMD: return "MD";
    case TypeMF: return "MF";
    case TypeCNAME: return "CNAME";
    case TypeSOA: return "SOA";
    case TypeMB: return "MB";
    case TypeMG: return "MG";
    case TypeMR: return "MR";
    case TypeNULL: return "NULL";
    case TypePTR: return "PTR";
    case TypeHINFO: return "HINFO";
    case TypeMINFO: return "MINFO";
    case TypeMX: return "MX";
    case TypeTXT: return "TXT";
    case TypeRP: return "RP";
    case TypeAFSDB: return "AFSDB";
    case TypeRT: return "RT";
    case TypePX: return "PX";
    case TypeAAAA: return "AAAA";
    case TypeSRV: return "SRV";
    case TypeNAPTR: return "NAPTR";
    case TypeKX: return "KX";
    case TypeDNAME: return "DNAME";
    case TypeOPT: return "OPT";
    case TypeDS: return "DS";
    case TypeRRSIG: return "RRSIG";
    case TypeNSEC: return "NSEC";
    case TypeDNSKEY: return "DNSKEY";
    case TypeSVCB: return "SVCB";
    case TypeHTTPS: return "HTTPS";
    case TypeAXFR: return "AXFR";
    case TypeANY: return "ANY";
    case TypeCAA: return "CAA";
    default: return fmt::format("TYPE{}", type);
  }
}

std::string ClassToString(uint16_t cls) {
  switch (cls) {
    case ClassINET: return "IN";
    case ClassCHAOS: return "CH";
    case ClassHESIOD: return "HS";
    case ClassNONE: return "NONE";
    case ClassANY: return "ANY";
    default: return fmt::format("CLASS{}", cls);
  }
}

uint16_t RandomId() {
  // Each thread seeds its own generator once, so no lock is needed.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

// --- names ---

namespace {

// NameToWire into out (replaced), reusing its capacity.
Error NameToWireInto(std::string_view name, std::string& out) {
  out.clear();
  if (name.empty() || name == ".") {
    out.push_back('\0');
    return Error();
  }
  // A label's length byte comes before its text but is known after it, so a zero is reserved and
  // patched at the dot. For ab.c the bytes become 2 a b 1 c 0; with a trailing dot, the
  // placeholder pushed at that dot serves as the root label.
  size_t label_at = 0;
  out.push_back('\0');  // length of the label being written
  size_t len = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      // Covers a leading dot and two dots in a row.
      if (len == 0) return ErrBadName;  // empty label
      out[label_at] = static_cast<char>(len);
      label_at = out.size();
      out.push_back('\0');
      len = 0;
      continue;
    }
    uint8_t b = static_cast<uint8_t>(c);
    if (c == '\\') {
      if (i + 1 >= name.size()) return ErrBadName;
      char n = name[i + 1];
      // A digit starts a three-digit decimal byte, so \046 puts a dot inside the label; another
      // character after the backslash stands for itself. i is left on the last character of the
      // escape, and the loop steps past it.
      if (n >= '0' && n <= '9') {
        if (i + 3 >= name.size()) return ErrBadName;
        int v = 0;
        for (size_t k = 1; k <= 3; ++k) {
          char d = name[i + k];
          if (d < '0' || d > '9') return ErrBadName;
          v = v * 10 + (d - '0');
        }
        // Three digits reach 999, but a byte ends at 255.
        if (v > 255) return ErrBadName;
        b = static_cast<uint8_t>(v);
        i += 3;
      } else {
        b = static_cast<uint8_t>(n);
        i += 1;
      }
    }
    // Counts bytes after unescaping, so \046 uses up one of the label's places.
    if (++len > kMaxLabel) return ErrBadName;
    out.push_back(static_cast<char>(b));
  }
  if (len > 0) {  // no trailing dot: close the last label, add the root
    out[label_at] = static_cast<char>(len);
    out.push_back('\0');
  }
  // The limit applies to wire bytes, length bytes and root included, not to the text.
  if (out.size() > kMaxNameWire) return ErrBadName;
  return Error();
}

}  // namespace

Result<std::string> NameToWire(std::string_view name) {
  std::string out;
  // A name without escapes grows by at most two bytes: the first length byte and the root.
  out.reserve(name.size() + 2);
  Error e = NameToWireInto(name, out);
  if (e) return e;
  return out;
}

namespace {

// Escapes so that NameToWire turns the text back into the same bytes: a dot or backslash gets a
// backslash, and bytes outside 0x21 to 0x7e become three digits, a space for instance \032.
void AppendEscapedLabel(std::string& s, const uint8_t* p, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    uint8_t b = p[j];
    if (b == '.' || b == '\\') {
      s.push_back('\\');
      s.push_back(static_cast<char>(b));
    } else if (b < 0x21 || b > 0x7e) {
      fmt::format_to(std::back_inserter(s), "\\{:03d}", b);
    } else {
      s.push_back(static_cast<char>(b));
    }
  }
}

}  // namespace

std::string WireToName(std::string_view wire) {
  std::string s;
  s.reserve(wire.size());
  const auto* p = reinterpret_cast<const uint8_t*>(wire.data());
  size_t i = 0;
  while (i < wire.size()) {
    uint8_t l = p[i++];
    // Stops at the root label or at a label that runs past the end, keeping what was read so far.
    // wire must be uncompressed, as a pointer byte would be taken for a length.
    if (l == 0 || i + l > wire.size()) break;
    AppendEscapedLabel(s, p + i, l);
    s.push_back('.');
    i += l;
  }
  if (s.empty()) return ".";
  return s;
}

// Compares the text forms without regard to ASCII case or trailing dots, so Host.example equals
// host.example with a dot behind it, and the root equals an empty string.
bool EqualNames(std::string_view a, std::string_view b) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
  };
  a = trim(a);
  b = trim(b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// The layout of the rdata of the types whose rdata holds names:
// 'n' a name, 'h' 2 bytes, 'l' 4 bytes, 's' a character string.
const char* RdataLayout(uint16_t type) {
  // A null result means the rdata is copied as opaque bytes. The letters are interpreted by
  // ReadRdata, PackRdata and Target, so a new letter has to be added to all three.
  switch (type) {
    case TypeNS:
    case TypeMD:
    case TypeMF:
    case TypeCNAME:
    case TypeMB:
    case TypeMG:
    case TypeMR:
    case TypePTR:
    case TypeDNAME:
      return "n";
    case TypeSOA: return "nnlllll";
    case TypeMINFO:
    case TypeRP:
      return "nn";
    case TypeMX:
    case TypeAFSDB:
    case TypeRT:
    case TypeKX:
      return "hn";
    case TypePX: return "hnn";
    case TypeSRV: return "hhhn";
    case TypeNAPTR: return "hhsssn";
    default: return nullptr;
  }
}

// RFC 3597 section 4: only the RFC 1035 types may carry compressed names.
bool CompressibleRdata(uint16_t type) {
  // Concerns packing; ReadRdata follows pointers in every type that has a layout.
  switch (type) {
    case TypeNS:
    case TypeMD:
    case TypeMF:
    case TypeCNAME:
    case TypeSOA:
    case TypeMB:
    case TypeMG:
    case TypeMR:
    case TypePTR:
    case TypeMINFO:
    case TypeMX:
      return true;
    default:
      return false;
  }
}

// Neither this nor Get32 checks bounds; callers make sure the bytes are there.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  // The casts come before the shifts because a byte shifted by 24 as an int could overflow.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Reads the (possibly compressed) name at off into `out` (uncompressed wire
// form, appended) and moves off past it. Pointers go strictly backwards from
// the start of the piece that holds them, so every jump lands lower than the
// one before and a loop cannot form.
Error ReadName(std::span<const uint8_t> msg, size_t& off, std::string& out) {
  size_t pos = off;
  size_t piece_start = off;
  bool jumped = false;
  // Counts the uncompressed length across jumps, so pointers can't build a name over the limit.
  size_t total = 0;
  for (;;) {
    if (pos >= msg.size()) return ErrBufTooShort;
    uint8_t c = msg[pos];
    switch (c & 0xC0) {
      case 0x00: {
        if (c == 0) {
          if (++total > kMaxNameWire) return ErrBadName;
          out.push_back('\0');
          // off marks where the caller goes on reading: after the root when there was no jump,
          // else after the first pointer, where it has been set already.
          if (!jumped) off = pos + 1;
          return Error();
        }
        if (pos + 1 + c > msg.size()) return ErrBufTooShort;
        total += 1 + c;
        if (total > kMaxNameWire) return ErrBadName;
        out.append(reinterpret_cast<const char*>(msg.data() + pos), 1 + c);
        pos += 1 + c;
        break;
      }
      case 0xC0: {
        if (pos + 1 >= msg.size()) return ErrBufTooShort;
        // The low 14 bits are an offset from the message start: 0xC0 0x0C gives 12, the byte after
        // the header.
        size_t ptr = size_t{c & 0x3Fu} << 8 | msg[pos + 1];
        if (ptr >= piece_start) return ErrBadPointer;
        if (!jumped) off = pos + 2;
        jumped = true;
        piece_start = ptr;
        pos = ptr;
        break;
      }
      default:
        return ErrBadName;  // extended label types (RFC 6891 dropped them)
    }
  }
}

// Length of the uncompressed wire name at the start of s; 0 when s does not
// start with a whole valid name.
size_t WireNameLen(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto l = static_cast<uint8_t>(s[i]);
    if (l == 0) return i + 1 <= kMaxNameWire ? i + 1 : 0;
    // This also refuses a compression pointer, whose first byte is 0xC0 or more: the names
    // examined here have to be uncompressed.
    if (l > kMaxLabel) return 0;
    i += 1 + l;
  }
  return 0;
}

// Decodes rdata [off, end) of a type with names into its uncompressed form.
Error ReadRdata(std::span<const uint8_t> msg, size_t off, size_t end, const char* layout, std::string& out) {
  // Names in rdata may point anywhere earlier in the message but must not
  // run past the rdata itself.
  auto bounded = msg.first(end);
  for (const char* op = layout; *op != '\0'; ++op) {
    switch (*op) {
      case 'n': {
        Error e = ReadName(bounded, off, out);
        // The span was cut at the rdata's end, so running out of bytes means bad rdata and not a
        // short message.
        if (e) return e == ErrBufTooShort ? ErrBadRdata : e;
        break;
      }
      case 'h':
      case 'l': {
        size_t n = *op == 'h' ? 2 : 4;
        if (off + n > end) return ErrBadRdata;
        out.append(reinterpret_cast<const char*>(msg.data() + off), n);
        off += n;
        break;
      }
      case 's': {
        if (off >= end) return ErrBadRdata;
        // The length byte is part of the string and is copied with it.
        size_t n = 1 + msg[off];
        if (off + n > end) return ErrBadRdata;
        out.append(reinterpret_cast<const char*>(msg.data() + off), n);
        off += n;
        break;
      }
    }
  }
  // Bytes left behind the last field are refused as well.
  return off == end ? Error() : ErrBadRdata;
}

// Cursor over one message, starting behind the header. msg spans the whole message because
// compression pointers are offsets into it. After a failure off may stand in the middle of a
// record, so Unpack gives up at the first error.
struct Reader {
  std::span<const uint8_t> msg;
  size_t off = kHeaderSize;

  Error Name(std::string& text) {
    thread_local std::string wire;  // scratch: its capacity stays for the next name
    wire.clear();
    Error e = ReadName(msg, off, wire);
    if (e) return e;
    text = WireToName(wire);
    return Error();
  }

  // One record; an OPT record goes to opt (additional section only).
  Error Record(std::vector<RR>& section, bool additional, Msg& m) {
    std::string name;
    Error e = Name(name);
    if (e) return e;
    // Type, class, TTL and rdata length take 2, 2, 4 and 2 bytes.
    if (off + 10 > msg.size()) return ErrBufTooShort;
    const uint8_t* p = msg.data() + off;
    uint16_t type = Get16(p), cls = Get16(p + 2), rdlen = Get16(p + 8);
    uint32_t ttl = Get32(p + 4);
    off += 10;
    if (off + rdlen > msg.size()) return ErrBufTooShort;
    size_t end = off + rdlen;
    if (type == TypeOPT) {
      // One OPT, in the additional section, owned by the root (RFC 6891).
      if (!additional || m.Opt || name != ".") return ErrBadOpt;
      Edns opt;
      // OPT reuses the fixed fields: class holds the UDP size, and the TTL the upper rcode bits,
      // version and flags. A TTL of 0x01008000 gives version 0 and flags 0x8000, and turns an
      // Rcode of 0 from the header into 16.
      opt.UDPSize = cls;
      opt.Version = static_cast<uint8_t>(ttl >> 16);
      opt.Flags = static_cast<uint16_t>(ttl);
      opt.Options.assign(reinterpret_cast<const char*>(msg.data() + off), rdlen);
      m.Opt = std::move(opt);
      m.Rcode |= static_cast<int>(ttl >> 24) << 4;
      off = end;
      return Error();
    }
    RR rr;
    rr.Name = std::move(name);
    rr.Type = type;
    rr.Class = cls;
    rr.Ttl = ttl;
    // Checked here because these two types have no layout that would check their size.
    if ((type == TypeA && rdlen != 4) || (type == TypeAAAA && rdlen != 16)) return ErrBadRdata;
    // An empty rdata is how dynamic updates delete records: keep it as is.
    const char* layout = rdlen == 0 ? nullptr : RdataLayout(type);
    if (layout != nullptr) {
      e = ReadRdata(msg, off, end, layout, rr.Rdata);
      if (e) return e;
    } else {
      rr.Rdata.assign(reinterpret_cast<const char*>(msg.data() + off), rdlen);
    }
    off = end;
    section.push_back(std::move(rr));
    return Error();
  }
};

}  // namespace

Result<Msg> Msg::Unpack(std::span<const uint8_t> wire) {
  if (wire.size() < kHeaderSize) return ErrBufTooShort;
  Msg m;
  const uint8_t* h = wire.data();
  m.Id = Get16(h);
  uint16_t bits = Get16(h + 2);
  m.Response = bits & 0x8000;
  m.Opcode = (bits >> 11) & 0xF;
  m.Authoritative = bits & 0x0400;
  m.Truncated = bits & 0x0200;
  m.RecursionDesired = bits & 0x0100;
  m.RecursionAvailable = bits & 0x0080;
  m.Zero = bits & 0x0040;
  m.AuthenticatedData = bits & 0x0020;
  m.CheckingDisabled = bits & 0x0010;
  // The lower four bits; an OPT record in the additional section adds the upper eight.
  m.Rcode = bits & 0xF;
  const uint16_t qd = Get16(h + 4), an = Get16(h + 6), ns = Get16(h + 8), ar = Get16(h + 10);

  Reader r{wire};
  // Every question takes at least 5 bytes and every record 11: counts that
  // cannot fit are refused before anything is reserved for them.
  if (size_t{qd} * 5 > wire.size() && !m.Truncated) return ErrBufTooShort;
  // Bounded by what the bytes can hold: 100 bytes allow 20 questions whatever the header claims.
  m.Question.reserve(std::min<size_t>(qd, wire.size() / 5));
  for (uint16_t i = 0; i < qd; ++i) {
    // A truncated message may end between two entries before its counts are met, and what has been
    // read is then returned. An end in the middle of an entry is still an error.
    if (r.off == wire.size() && m.Truncated) return m;
    dns::Question q;
    Error e = r.Name(q.Name);
    if (e) return e;
    if (r.off + 4 > wire.size()) return ErrBufTooShort;
    q.Qtype = Get16(wire.data() + r.off);
    q.Qclass = Get16(wire.data() + r.off + 2);
    r.off += 4;
    m.Question.push_back(std::move(q));
  }
  struct Section {
    uint16_t count;
    std::vector<RR>* rrs;
    bool additional;
  };
  // The order is that of the wire. An OPT record is counted in ar but lands in m.Opt, so Extra can
  // end up one shorter than the count.
  for (Section s : {Section{an, &m.Answer, false}, Section{ns, &m.Ns, false}, Section{ar, &m.Extra, true}}) {
    s.rrs->reserve(std::min<size_t>(s.count, (wire.size() - r.off) / 11));
    for (uint16_t i = 0; i < s.count; ++i) {
      if (r.off == wire.size() && m.Truncated) return m;
      Error e = r.Record(*s.rrs, s.additional, m);
      if (e) return e;
    }
  }
  // Bytes after the last record are ignored, as most resolvers do.
  return m;
}

// --- packing ---

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

// A prefilter: Find compares the bytes after a hash match, so a collision costs time, not
// correctness.
uint32_t Hash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return h;
}

// Name compression: remembers where each name suffix was written (only
// offsets a pointer can reach) and matches later names byte for byte, so a
// name keeps its letter case exactly.
class Compressor {
 public:
  // out has to begin at the message's first byte, since recorded offsets become pointer values.
  // Clearing drops the entries of an earlier message, including one whose packing failed midway.
  explicit Compressor(std::vector<uint8_t>& out) : out_(out), entries_(Scratch()) { entries_.clear(); }

  // Writes the uncompressed wire name w (valid, ending in the root label).
  void Write(std::string_view w, bool compress) {
    // DNS caps a wire name at 255 bytes, and a label takes at least two, so there are at most 127
    // labels before the root and 128 slots suffice.
    std::array<uint32_t, 128> hashes;
    std::array<size_t, 128> starts;
    size_t labels = 0;
    for (size_t i = 0; static_cast<uint8_t>(w[i]) != 0; i += 1 + static_cast<uint8_t>(w[i])) {
      starts[labels] = i;
      hashes[labels] = Hash(w.substr(i));
      ++labels;
    }
    size_t upto = labels;  // labels written in full
    size_t ptr = 0;
    if (compress) {
      // Starts with the whole name and drops a label at a time, so the first hit is the longest
      // known suffix. 0 can mean no match because offset 0 lies in the header.
      for (size_t k = 0; k < labels; ++k) {
        ptr = Find(w.substr(starts[k]), hashes[k]);
        if (ptr != 0) {
          upto = k;
          break;
        }
      }
    }
    const size_t base = out_.size();
    // Recorded even when compress is false, since a later name may point into this one. Pointers
    // carry 14 bits, so a label at 0x4000 or beyond can't be a target.
    for (size_t k = 0; k < upto; ++k) {
      size_t at = base + starts[k];
      if (at < 0x4000) entries_.push_back({static_cast<uint16_t>(at), hashes[k]});
    }
    if (ptr != 0) {
      size_t n = upto < labels ? starts[upto] : w.size() - 1;
      out_.insert(out_.end(), w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n));
      Put16(out_, static_cast<uint16_t>(0xC000 | ptr));
    } else {
      out_.insert(out_.end(), w.begin(), w.end());
    }
  }

 private:
  struct Entry {
    uint16_t off;
    uint32_t hash;
  };

  size_t Find(std::string_view suffix, uint32_t hash) const {
    for (const Entry& e : entries_) {
      if (e.hash == hash && SameAt(e.off, suffix)) return e.off;
    }
    return 0;
  }

  // Whether the (possibly compressed) name written at pos spells suffix.
  bool SameAt(size_t pos, std::string_view suffix) const {
    // i walks suffix while pos walks the written bytes and follows pointers, so a match is found
    // however the earlier name was split up. Pointers in out_ lead backwards, which ends the walk.
    size_t i = 0;
    for (;;) {
      uint8_t c = out_[pos];
      if ((c & 0xC0) == 0xC0) {
        pos = size_t{c & 0x3Fu} << 8 | out_[pos + 1];
        continue;
      }
      if (i >= suffix.size() || static_cast<uint8_t>(suffix[i]) != c) return false;
      if (c == 0) return i + 1 == suffix.size();
      if (suffix.compare(i + 1, c, reinterpret_cast<const char*>(out_.data() + pos + 1), c) != 0) return false;
      i += 1 + c;
      pos += 1 + c;
    }
  }

  // One packing at a time per thread: the table's capacity is kept.
  static std::vector<Entry>& Scratch() {
    thread_local std::vector<Entry> entries;
    return entries;
  }

  std::vector<uint8_t>& out_;
  std::vector<Entry>& entries_;
};

Error PackName(Compressor& c, std::string_view name, bool compress) {
  thread_local std::string wire;  // scratch: its capacity stays for the next name
  Error e = NameToWireInto(name, wire);
  if (e) return e;
  c.Write(wire, compress);
  return Error();
}

Error PackRdata(std::vector<uint8_t>& out, Compressor& c, const RR& rr) {
  const char* layout = rr.Rdata.empty() ? nullptr : RdataLayout(rr.Type);
  if ((rr.Type == TypeA && rr.Rdata.size() != 4) || (rr.Type == TypeAAAA && rr.Rdata.size() != 16)) {
    return ErrBadRdata;
  }
  if (layout == nullptr) {
    out.insert(out.end(), rr.Rdata.begin(), rr.Rdata.end());
    return Error();
  }
  const bool compress = CompressibleRdata(rr.Type);
  std::string_view d = rr.Rdata;
  size_t off = 0;
  for (const char* op = layout; *op != '\0'; ++op) {
    size_t n = 0;
    switch (*op) {
      case 'n': {
        // The name is measured before Write, which relies on a valid name ending in the root
        // label.
        n = WireNameLen(d.substr(off));
        if (n == 0) return ErrBadRdata;
        c.Write(d.substr(off, n), compress);
        off += n;
        continue;
      }
      case 'h': n = 2; break;
      case 'l': n = 4; break;
      // At the end of the data there is no length byte to read; an n of 1 makes the check below
      // fail.
      case 's': n = off < d.size() ? 1 + static_cast<uint8_t>(d[off]) : 1; break;
    }
    if (off + n > d.size()) return ErrBadRdata;
    out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(off),
               d.begin() + static_cast<std::ptrdiff_t>(off + n));
    off += n;
  }
  return off == d.size() ? Error() : ErrBadRdata;
}

Error PackRR(std::vector<uint8_t>& out, Compressor& c, const RR& rr) {
  if (rr.Type == TypeOPT) return ErrBadOpt;  // only through Msg::Opt
  Error e = PackName(c, rr.Name, true);
  if (e) return e;
  Put16(out, rr.Type);
  Put16(out, rr.Class);
  Put32(out, rr.Ttl);
  // Compression leaves the rdata length unknown until it's written, so two zero bytes are reserved
  // and filled in afterwards.
  const size_t len_at = out.size();
  Put16(out, 0);
  e = PackRdata(out, c, rr);
  if (e) return e;
  const size_t rdlen = out.size() - len_at - 2;
  if (rdlen > 0xFFFF) return ErrTooLarge;
  out[len_at] = static_cast<uint8_t>(rdlen >> 8);
  out[len_at + 1] = static_cast<uint8_t>(rdlen);
  return Error();
}

}  // namespace

Error Msg::PackTo(std::vector<uint8_t>& out) const {
  out.clear();
  // The header has 4 bits for the rcode and OPT another 8, hence the limit of 0xFFF and the need
  // for Opt above 0xF. Rcode 16 goes out as 0 in the header and 1 in the top byte of OPT's TTL.
  if (Rcode < 0 || Rcode > 0xFFF || (Rcode > 0xF && !Opt)) return ErrExtendedRcode;
  // Opt counts as one additional record because it's written after Extra.
  const size_t ar = Extra.size() + (Opt ? 1 : 0);
  if (Question.size() > 0xFFFF || Answer.size() > 0xFFFF || Ns.size() > 0xFFFF || ar > 0xFFFF) return ErrTooLarge;
  out.reserve(512);
  Put16(out, Id);
  uint16_t bits = static_cast<uint16_t>((Opcode & 0xF) << 11 | (Rcode & 0xF));
  if (Response) bits |= 0x8000;
  if (Authoritative) bits |= 0x0400;
  if (Truncated) bits |= 0x0200;
  if (RecursionDesired) bits |= 0x0100;
  if (RecursionAvailable) bits |= 0x0080;
  if (Zero) bits |= 0x0040;
  if (AuthenticatedData) bits |= 0x0020;
  if (CheckingDisabled) bits |= 0x0010;
  Put16(out, bits);
  Put16(out, static_cast<uint16_t>(Question.size()));
  Put16(out, static_cast<uint16_t>(Answer.size()));
  Put16(out, static_cast<uint16_t>(Ns.size()));
  Put16(out, static_cast<uint16_t>(ar));
  // Created after the 12 header bytes, so no name can start at offset 0.
  Compressor c(out);
  for (const auto& q : Question) {
    Error e = PackName(c, q.Name, true);
    if (e) return e;
    Put16(out, q.Qtype);
    Put16(out, q.Qclass);
  }
  for (const auto* section : {&Answer, &Ns, &Extra}) {
    for (const RR& rr : *section) {
      Error e = PackRR(out, c, rr);
      if (e) return e;
    }
  }
  if (Opt) {
    out.push_back(0);  // the root
    Put16(out, TypeOPT);
    Put16(out, Opt->UDPSize);
    Put32(out, uint32_t(Rcode >> 4) << 24 | uint32_t{Opt->Version} << 16 | Opt->Flags);
    if (Opt->Options.size() > 0xFFFF) return ErrTooLarge;
    Put16(out, static_cast<uint16_t>(Opt->Options.size()));
    out.insert(out.end(), Opt->Options.begin(), Opt->Options.end());
  }
  // Checked at the end because compression decides the final size. When packing fails, out may
  // hold part of a message and must not be sent.
  if (out.size() > kMaxMsgSize) return ErrTooLarge;
  return Error();
}

Result<std::vector<uint8_t>> Msg::Pack() const {
  std::vector<uint8_t> out;
  Error e = PackTo(out);
  if (e) return e;
  return out;
}

Msg& Msg::SetQuestion(std::string name, uint16_t type) {
  // Fields not set here keep their values; the question list is replaced by this one.
  Id = RandomId();
  RecursionDesired = true;
  Question.assign(1, dns::Question{std::move(name), type, ClassINET});
  return *this;
}

Msg& Msg::SetReply(const Msg& request) {
  // The values are copied out before this message is reset, so a message can be turned into its
  // own reply.
  const uint16_t id = request.Id;
  const int opcode = request.Opcode;
  const bool rd = request.RecursionDesired, cd = request.CheckingDisabled;
  std::optional<dns::Question> q;
  if (!request.Question.empty()) q = request.Question.front();
  *this = Msg();
  Id = id;
  Response = true;
  Opcode = opcode;
  // The two flags are echoed for queries and stay false in replies to other opcodes.
  if (opcode == OpcodeQuery) {
    RecursionDesired = rd;
    CheckingDisabled = cd;
  }
  if (q) Question.push_back(std::move(*q));
  return *this;
}

Msg& Msg::SetRcode(const Msg& request, int rcode) {
  SetReply(request);
  Rcode = rcode;
  return *this;
}

// --- records ---

RR RR::NewA(std::string name, uint32_t ttl, const IPAddr& ip) {
  RR rr{std::move(name), TypeA, ClassINET, ttl, {}};
  // Unmap first turns an IPv4-mapped IPv6 address into plain IPv4.
  auto b = ip.Unmap().As4();
  rr.Rdata.assign(reinterpret_cast<const char*>(b.data()), 4);
  return rr;
}

RR RR::NewAAAA(std::string name, uint32_t ttl, const IPAddr& ip) {
  RR rr{std::move(name), TypeAAAA, ClassINET, ttl, {}};
  auto b = ip.As16();
  rr.Rdata.assign(reinterpret_cast<const char*>(b.data()), 16);
  return rr;
}

RR RR::NewName(std::string name, uint16_t type, uint32_t ttl, std::string_view target) {
  RR rr{std::move(name), type, ClassINET, ttl, {}};
  Result<std::string> w = NameToWire(target);
  if (w.ok()) {
    rr.Rdata = std::move(*w);
  } else {
    // For a type whose rdata is one name, 0xFF is above the label limit, so WireNameLen returns 0
    // and PackRdata fails with ErrBadRdata. The error thus surfaces at packing, not here.
    rr.Rdata.assign(1, '\xff');  // no valid name: Pack refuses the record
  }
  return rr;
}

IPAddr RR::Address() const {
  // Another type or size gives a default IPAddr instead of an error.
  if ((Type == TypeA && Rdata.size() == 4) || (Type == TypeAAAA && Rdata.size() == 16)) {
    return IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(Rdata.data()), Rdata.size());
  }
  return IPAddr();
}

std::string RR::Target() const {
  const char* layout = RdataLayout(Type);
  if (layout == nullptr || Rdata.empty()) return {};
  size_t off = 0;
  // Walks the layout to the first name: for SRV that is past three 2-byte fields, at offset 6, and
  // for SOA it is the first of its two names.
  for (const char* op = layout; *op != '\0'; ++op) {
    // min keeps substr from throwing when the rdata is shorter than its layout; rest is then
    // empty, and so is the result.
    std::string_view rest = std::string_view(Rdata).substr(std::min(off, Rdata.size()));
    switch (*op) {
      case 'n': {
        size_t n = WireNameLen(rest);
        return n == 0 ? std::string() : WireToName(rest.substr(0, n));
      }
      case 'h': off += 2; break;
      case 'l': off += 4; break;
      case 's': off += rest.empty() ? 1 : 1 + static_cast<uint8_t>(rest[0]); break;
    }
  }
  return {};
}

namespace {

std::string RdataText(const RR& rr) {
  const auto* p = reinterpret_cast<const uint8_t*>(rr.Rdata.data());
  const size_t n = rr.Rdata.size();
  switch (rr.Type) {
    case TypeA:
    case TypeAAAA: {
      IPAddr ip = rr.Address();
      if (ip.IsValid()) return ip.String();
      break;
    }
    case TypeNS:
    case TypeCNAME:
    case TypePTR:
    case TypeDNAME: {
      std::string t = rr.Target();
      if (!t.empty()) return t;
      break;
    }
    case TypeMX:
      if (n >= 3) return fmt::format("{} {}", Get16(p), rr.Target());
      break;
    case TypeTXT: {
      std::string s;
      size_t i = 0;
      while (i < n) {
        size_t l = p[i++];
        // A string that runs past the end stops the loop, and what was printed before it is kept.
        if (i + l > n) break;
        if (!s.empty()) s.push_back(' ');
        s.push_back('"');
        AppendEscapedLabel(s, p + i, l);
        s.push_back('"');
        i += l;
      }
      return s;
    }
    default:
      break;
  }
  // Reached by types without a case above and by data that doesn't fit its case. This is the RFC
  // 3597 form: bytes 01 02 print as \# 2 0102.
  std::string s = fmt::format("\\# {}", n);
  if (n > 0) s.push_back(' ');
  for (size_t i = 0; i < n; ++i) fmt::format_to(std::back_inserter(s), "{:02x}", p[i]);
  return s;
}

}  // namespace

std::string RR::String() const {
  return fmt::format("{}\t{}\t{}\t{}\t{}", Name, Ttl, ClassToString(Class), TypeToString(Type), RdataText(*this));
}

std::string Question::String() const {
  return fmt::format(";{}\t{}\t{}", Name, ClassToString(Qclass), TypeToString(Qtype));
}

std::string Msg::String() const {
  std::string s;
  auto out = std::back_inserter(s);
  std::string_view op = OpcodeToString(Opcode), rc = RcodeToString(Rcode);
  fmt::format_to(out, ";; opcode: {}, status: {}, id: {}\n;; flags:",
                 op.empty() ? fmt::format("{}", Opcode) : std::string(op),
                 rc.empty() ? fmt::format("{}", Rcode) : std::string(rc), Id);
  const std::pair<bool, const char*> flags[] = {
      {Response, " qr"},          {Authoritative, " aa"},     {Truncated, " tc"},
      {RecursionDesired, " rd"},  {RecursionAvailable, " ra"}, {Zero, " z"},
      {AuthenticatedData, " ad"}, {CheckingDisabled, " cd"}};
  for (auto [on, text] : flags) {
    if (on) s += text;
  }
  // ADDITIONAL includes the OPT record, although it's printed in a section of its own.
  fmt::format_to(out, "; QUERY: {}, ANSWER: {}, AUTHORITY: {}, ADDITIONAL: {}\n", Question.size(), Answer.size(),
                 Ns.size(), Extra.size() + (Opt ? 1 : 0));
  if (Opt) {
    fmt::format_to(out, "\n;; OPT PSEUDOSECTION:\n; EDNS: version {}; flags:{}; udp: {}\n", Opt->Version,
                   (Opt->Flags & 0x8000) ? " do" : "", Opt->UDPSize);
  }
  if (!Question.empty()) {
    s += "\n;; QUESTION SECTION:\n";
    for (const auto& q : Question) fmt::format_to(out, "{}\n", q.String());
  }
  const std::pair<const char*, const std::vector<RR>*> sections[] = {
      {"ANSWER", &Answer}, {"AUTHORITY", &Ns}, {"ADDITIONAL", &Extra}};
  for (auto [name, rrs] : sections) {
    if (rrs->empty()) continue;
    fmt::format_to(out, "\n;; {} SECTION:\n", name);
    for (const auto& rr : *rrs) fmt::format_to(out, "{}\n", rr.String());
  }
  return s;
}

}  // namespace core::dns

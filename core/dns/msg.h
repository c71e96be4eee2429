// DNS messages (RFC 1035 and its extensions): the records, the header flags
// and the wire format.
//
// Unpack is sans-I/O: bytes in, a message or an error out. It follows name
// compression pointers only backwards, each one before the start of the name
// piece that led to it, so a pointer loop cannot run; names are at most 255
// wire bytes. The names inside the rdata of the classic types (NS, CNAME,
// SOA, PTR, MX, SRV, ...) are decompressed while parsing, so every record can
// be packed again in any other message. Record types this code does not know
// (SVCB 64 and HTTPS 65 among them) keep their rdata as opaque bytes.
//
// Names are texts in presentation form: labels joined by ".", a trailing "."
// for the root ("example.com."), letter case as received, "\." and "\\" for a
// dot or backslash inside a label and "\DDD" for bytes outside printable
// ASCII. Pack accepts names with or without the trailing dot.
//
// The EDNS OPT pseudo-record is held apart (Msg::Opt) and never sits among
// the records of a section: TTL arithmetic and address extraction cannot
// touch it, and Pack writes it as the last additional record. Its extended
// RCODE bits are folded into Msg::Rcode.
//
// A message is a plain value: copies are deep and independent. A record owns
// two short strings (owner name, rdata), so an A record with a short name
// needs no allocation beyond the section's vector.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/netip.h"

namespace core::dns {

// Record types by number.
inline constexpr uint16_t TypeNone = 0;
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeNS = 2;
inline constexpr uint16_t TypeMD = 3;
inline constexpr uint16_t TypeMF = 4;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeSOA = 6;
inline constexpr uint16_t TypeMB = 7;
inline constexpr uint16_t TypeMG = 8;
inline constexpr uint16_t TypeMR = 9;
inline constexpr uint16_t TypeNULL = 10;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeHINFO = 13;
inline constexpr uint16_t TypeMINFO = 14;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeRP = 17;
inline constexpr uint16_t TypeAFSDB = 18;
inline constexpr uint16_t TypeRT = 21;
inline constexpr uint16_t TypePX = 26;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t TypeNAPTR = 35;
inline constexpr uint16_t TypeKX = 36;
inline constexpr uint16_t TypeDNAME = 39;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeDS = 43;
inline constexpr uint16_t TypeRRSIG = 46;
inline constexpr uint16_t TypeNSEC = 47;
inline constexpr uint16_t TypeDNSKEY = 48;
inline constexpr uint16_t TypeSVCB = 64;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t TypeAXFR = 252;
inline constexpr uint16_t TypeANY = 255;
inline constexpr uint16_t TypeCAA = 257;

// Classes.
inline constexpr uint16_t ClassINET = 1;
inline constexpr uint16_t ClassCHAOS = 3;
inline constexpr uint16_t ClassHESIOD = 4;
inline constexpr uint16_t ClassNONE = 254;
inline constexpr uint16_t ClassANY = 255;

// Opcodes.
inline constexpr int OpcodeQuery = 0;
inline constexpr int OpcodeIQuery = 1;
inline constexpr int OpcodeStatus = 2;
inline constexpr int OpcodeNotify = 4;
inline constexpr int OpcodeUpdate = 5;

// Response codes; 16 and above need an OPT record on the wire.
inline constexpr int RcodeSuccess = 0;
inline constexpr int RcodeFormatError = 1;
inline constexpr int RcodeServerFailure = 2;
inline constexpr int RcodeNameError = 3;
inline constexpr int RcodeNotImplemented = 4;
inline constexpr int RcodeRefused = 5;
inline constexpr int RcodeYXDomain = 6;
inline constexpr int RcodeYXRrset = 7;
inline constexpr int RcodeNXRrset = 8;
inline constexpr int RcodeNotAuth = 9;
inline constexpr int RcodeNotZone = 10;
inline constexpr int RcodeBadVers = 16;  // also BADSIG in TSIG records
inline constexpr int RcodeBadKey = 17;
inline constexpr int RcodeBadTime = 18;
inline constexpr int RcodeBadMode = 19;
inline constexpr int RcodeBadName = 20;
inline constexpr int RcodeBadAlg = 21;
inline constexpr int RcodeBadTrunc = 22;
inline constexpr int RcodeBadCookie = 23;

// The standard mnemonics: "NOERROR", "SERVFAIL", "REFUSED", ... ; empty for a
// code without one.
std::string_view RcodeToString(int rcode);
// "QUERY", "NOTIFY", ...; empty for an unknown opcode.
std::string_view OpcodeToString(int opcode);
// "A", "AAAA", "HTTPS", ...; "TYPE<n>" for others (RFC 3597).
std::string TypeToString(uint16_t type);
// "IN", "CH", ...; "CLASS<n>" for others.
std::string ClassToString(uint16_t cls);

// A name is at most 255 bytes on the wire, a label at most 63.
inline constexpr size_t kMaxNameWire = 255;
inline constexpr size_t kMaxLabel = 63;
// Header of every message.
inline constexpr size_t kHeaderSize = 12;
// The largest message (a TCP frame's length field).
inline constexpr size_t kMaxMsgSize = 65535;
// What a datagram carries without EDNS.
inline constexpr uint16_t kMinMsgSize = 512;

extern const Error ErrBufTooShort;    // "dns: buffer size too small"
extern const Error ErrBadName;        // "dns: bad domain name"
extern const Error ErrBadPointer;     // "dns: bad compression pointer"
extern const Error ErrBadRdata;       // "dns: bad rdata"
extern const Error ErrTrailingBytes;  // "dns: trailing bytes after message"
extern const Error ErrBadOpt;         // "dns: bad OPT record"
extern const Error ErrTooLarge;       // "dns: message too large"
extern const Error ErrExtendedRcode;  // "dns: extended rcode needs an OPT record"

// Name text <-> wire form (uncompressed, ending in the root label).
Result<std::string> NameToWire(std::string_view name);
// Presentation form of an uncompressed wire name; the input must be one whole
// valid name.
std::string WireToName(std::string_view wire);
// True when the two names are equal ignoring ASCII letter case and the
// trailing dot.
bool EqualNames(std::string_view a, std::string_view b);

struct Question {
  std::string Name;
  uint16_t Qtype = 0;
  uint16_t Qclass = ClassINET;

  // ";example.com.\tIN\tA": the text form used in log lines and as a key.
  std::string String() const;
  friend bool operator==(const Question&, const Question&) = default;
};

// One resource record. Rdata is the record's data in wire form with every
// name uncompressed (for the types this code knows to carry names); for
// other types it is the bytes as received.
struct RR {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = ClassINET;
  uint32_t Ttl = 0;
  std::string Rdata;

  static RR NewA(std::string name, uint32_t ttl, const IPAddr& ip);  // ip IPv4 (or IPv4-mapped)
  static RR NewAAAA(std::string name, uint32_t ttl, const IPAddr& ip);  // IPv4 is written mapped
  // CNAME, NS, PTR, DNAME: rdata is one name. An invalid target gives a
  // record whose Pack fails.
  static RR NewName(std::string name, uint16_t type, uint32_t ttl, std::string_view target);

  // A and AAAA: the address (4 or 16 bytes as on the wire); unset otherwise.
  IPAddr Address() const;
  // CNAME, NS, PTR, DNAME, MX, SRV, ...: the (first) name the rdata points
  // at; empty for other types.
  std::string Target() const;
  // A zone-file-like line: "name\tttl\tIN\tA\t1.2.3.4"; other types show
  // their rdata as "\# len hex" (RFC 3597) unless this code knows them.
  std::string String() const;

  friend bool operator==(const RR&, const RR&) = default;
};

// The EDNS(0) OPT pseudo-record (RFC 6891). The extended RCODE bits live in
// Msg::Rcode.
struct Edns {
  uint16_t UDPSize = 0;  // the requestor's payload size (the record's class)
  uint8_t Version = 0;
  uint16_t Flags = 0;    // DO is 0x8000
  std::string Options;   // the option list in wire form, as received

  friend bool operator==(const Edns&, const Edns&) = default;
};

class Msg {
 public:
  // --- header ---
  uint16_t Id = 0;
  bool Response = false;
  int Opcode = OpcodeQuery;  // 4 bits
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool Zero = false;
  bool AuthenticatedData = false;
  bool CheckingDisabled = false;
  int Rcode = RcodeSuccess;  // 12 bits: the header's 4 and the OPT record's 8

  // --- sections ---
  std::vector<dns::Question> Question;
  std::vector<RR> Answer;
  std::vector<RR> Ns;
  std::vector<RR> Extra;  // never holds an OPT record
  std::optional<Edns> Opt;

  // Parses one whole message; trailing bytes are an error. A truncated
  // message (TC set) may end early at a record boundary: the records read
  // so far are kept.
  static Result<Msg> Unpack(std::span<const uint8_t> wire);

  // The wire form, with names compressed where RFC 1035 allows it (owner
  // names and the names in rdata of the RFC 1035 types).
  Result<std::vector<uint8_t>> Pack() const;
  // The same, replacing out's contents (its capacity is reused).
  Error PackTo(std::vector<uint8_t>& out) const;

  // Makes this message a query for one question with recursion desired and a
  // random ID.
  Msg& SetQuestion(std::string name, uint16_t type);
  // Makes this message the reply header for request: its ID and opcode,
  // response flag set, the request's first question; for a standard query
  // also its recursion-desired and checking-disabled flags. Sections and the
  // response code are cleared.
  Msg& SetReply(const Msg& request);
  // Sets the response code and the reply header for request.
  Msg& SetRcode(const Msg& request, int rcode);

  // A dig-like dump of the whole message.
  std::string String() const;

  friend bool operator==(const Msg&, const Msg&) = default;
};

// A random message ID.
uint16_t RandomId();

}  // namespace core::dns

/*
 * Produces and reads test databases with outside programs. Writing places a fixed Perl script and
 * the networks, as Perl source, beside the target file and runs the script there. Reading runs
 * mmdblookup and strips the blanks from its answer. Both go through one helper that marks a failed
 * command with a leading "exit ", which is how the writer tells failure from success.
 */
#include "core/component/mmdb/test_writer.h"

#include <cstdio>
#include <fstream>

namespace core::mmdb::test {

namespace {

// Types every value by its Perl shape, so one tree may hold texts, numbers,
// arrays and maps side by side.
constexpr const char* kWriterScript = R"PERL(
use strict; use warnings;
use MaxMind::DB::Writer::Tree;
{
  no warnings 'redefine';
  my $orig = \&MaxMind::DB::Writer::Serializer::store_data;
  *MaxMind::DB::Writer::Serializer::store_data = sub {
    my ($self, $type, $data, $member, @rest) = @_;
    if ($type eq 'mixed') {
      return $orig->($self, 'array', $data, 'mixed', @rest) if ref $data eq 'ARRAY';
      return $orig->($self, 'map', $data, undef, @rest) if ref $data eq 'HASH';
      return $orig->($self, 'uint32', $data, undef, @rest) if $data =~ /^\d+$/;
      return $orig->($self, 'utf8_string', $data, undef, @rest);
    }
    return $orig->($self, $type, $data, $member, @rest);
  };
}
my ($out, $type) = (shift @ARGV, shift @ARGV);
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6, record_size => 24, database_type => $type, languages => ['en'],
  description => { en => 'test' }, root_data_type => 'mixed', remove_reserved_networks => 0,
  map_key_type_callback => sub { 'mixed' },
);
our @nets;
do './nets.pl' or die "nets: $@";
$tree->insert_network($_->[0], $_->[1]) for @nets;
open my $fh, '>:raw', $out or die "$out: $!"; $tree->write_tree($fh); close $fh;
)PERL";

// "/tmp/x/db.mmdb" gives "/tmp/x"; a bare file name gives the current directory.
std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Reads to the end before pclose waits, so a command with much output cannot block on a full pipe.
// The number in the prefix is the raw wait status: exit code 1 shows as 256.
std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

}  // namespace

std::string WriteMMDB(const std::string& path, const std::string& databaseType, const std::vector<Network>& nets) {
  const std::string dir = Dir(path);
  // The unnamed stream closes at the end of this statement, so the script is complete before Perl
  // starts.
  std::ofstream(dir + "/writer.pl") << kWriterScript;
  {
    std::ofstream f(dir + "/nets.pl");
    f << "@nets = (\n";
    for (const Network& n : nets) f << "  ['" << n.cidr << "', " << n.value << "],\n";
    // The final 1 is what "do" returns in the script; without a true value there the script would
    // die.
    f << ");\n1;\n";
  }
  // The script loads ./nets.pl, hence the cd. Joining stderr to the output puts Perl's messages
  // into the result.
  std::string out = Run("cd '" + dir + "' && perl writer.pl '" + path + "' '" + databaseType + "' 2>&1");
  return out.rfind("exit ", 0) == 0 ? out : std::string();
}

std::string MMDBLookup(const std::string& path, const std::string& ip) {
  std::string out = Run("mmdblookup -f '" + path + "' -i '" + ip + "' 2>&1");
  std::string compact;
  // Blanks inside error texts go too, and a failed command keeps its squeezed "exit" prefix, so
  // callers should search the result rather than compare it.
  for (char c : out) {
    if (c != ' ' && c != '\n' && c != '\t') compact += c;
  }
  return compact;
}

}  // namespace core::mmdb::test

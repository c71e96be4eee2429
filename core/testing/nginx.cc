/*
 * Writes an nginx configuration into the test's temporary directory and starts nginx on it as a
 * Peer, in the foreground and as a single process, so that the process Peer starts is the server
 * itself.
 */
#include "core/testing/nginx.h"

#include <vector>

namespace core::test {

std::unique_ptr<Peer> StartTlsNginx(const TempDir& dir, uint16_t port, const NginxTlsOptions& options) {
  const std::string d = dir.Path();
  const std::string p = std::to_string(port);
  // The pid file, logs and temp paths all point into dir, so nginx does not need write access to
  // its built-in locations.
  dir.Write("nginx.conf",
            "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n" +
                "events { worker_connections 64; }\n"
                "http { access_log off; client_body_temp_path " + d + "; proxy_temp_path " + d + ";\n" +
                "fastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d + ";\n" +
                " server { listen 127.0.0.1:" + p + " ssl http2; ssl_certificate " + options.chain_file + ";\n" +
                "  ssl_certificate_key " + options.key_file + "; ssl_protocols " + options.protocols + ";\n" +
                "  location / { return 200 'hello from nginx'; } } }\n");
  // The -e log takes errors raised before the configuration's own error_log applies.
  std::vector<std::string> argv = {"nginx", "-e", d + "/early-error.log", "-p", d, "-c", d + "/nginx.conf"};
  return std::make_unique<Peer>(argv, d);
}

}  // namespace core::test

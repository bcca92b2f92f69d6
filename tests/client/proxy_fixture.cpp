/*
 * Builds both sides of a proxy or tunnel test: an in-memory stream pair for the peer, and scripted
 * sockets or a pipe-backed dialer for the target. One start_target call serves one connection, and
 * its coroutine works on the Target through a raw pointer, so that object must outlive the run.
 * TLS targets load the certificate and key from file-level strings that install_test_ca fills, so
 * that call has to come before a TLS connection is accepted. The coroutines make progress only
 * while the io_context runs, which run_all can do repeatedly.
 */
#include "proxy_fixture.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <fstream>

#include "dialer/tcp_conn.hpp"
#include "util/errors.hpp"

namespace peerexit::testing {

// The server end stays a bare pipe end because server_reset casts it to MemoryPipeEnd; wrapping it
// as well would break that cast.
StreamPair make_stream_pair(asio::any_io_executor ex, std::size_t capacity) {
  auto [a, b] = make_memory_pipe(ex, capacity);
  return {std::make_shared<PipeStream>(std::move(a)), std::move(b)};
}

namespace {
awaitable<void> break_pipe(ByteStream* server) {
  error_code ec;
  co_await server->write_all(asio::buffer(std::string_view("x")), ec);
}
}  // namespace

void server_reset(StreamPair& p) {
  // The failure is armed before the write is spawned, so the one-byte write meets the reset.
  static_cast<MemoryPipeEnd&>(*p.server).fail_after(0, make_error_code(errc::reset));
  auto ex = p.server->get_executor();
  asio::co_spawn(ex, break_pipe(p.server.get()), asio::detached);
  // The exchange empties the handler first, so a second reset cannot run it again; posting runs it
  // from the io_context, not inside this call.
  if (p.agent->on_reset) asio::post(ex, std::exchange(p.agent->on_reset, nullptr));
}

awaitable<std::string> read_all(ByteStream& s) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    error_code ec;
    std::size_t n = co_await s.read_some(asio::buffer(buf), ec);
    // Appending before looking at ec keeps bytes that arrive together with the end of data.
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

// `data` is taken by value so the coroutine owns the bytes while the write is suspended. A write
// error is dropped, so a reply sent before the failure is still read.
awaitable<std::string> exchange(ByteStream& s, std::string data) {
  error_code ec;
  co_await s.write_all(asio::buffer(data), ec);
  co_return co_await read_all(s);
}

Target::Target(asio::io_context& io, const std::string& host, unsigned short port)
    : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address(host), port)) {}

// IPv6 needs brackets to keep its colons apart from the port: ::1 with port 4001 gives
// "[::1]:4001".
std::string Target::address() const {
  auto ep = acceptor.local_endpoint();
  auto a = ep.address().to_string();
  if (ep.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

namespace {

std::string g_cert_pem, g_key_pem;

// `s` carries the data, plain or TLS, while `raw` is the TCP socket beneath it. The search covers
// all bytes received so far, so an `until` split over two reads is still found.
template <class S>
awaitable<void> serve_conn(Target* t, S& s, asio::ip::tcp::socket& raw) {
  std::vector<char> buf(64 * 1024);
  t->received.clear();
  while (t->received.find(t->until) == std::string::npos) {
    error_code ec;
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    t->received.append(buf.data(), n);
    if (ec) co_return;
  }
  error_code ec;
  co_await asio::async_write(s, asio::buffer(t->reply), asio::redirect_error(use_awaitable, ec));
  if (t->close_after) {
    raw.shutdown(asio::socket_base::shutdown_send, ec);
    raw.close(ec);
    co_return;
  }
  for (;;) {
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    t->received.append(buf.data(), n);
  }
  t->saw_eof = true;
}

awaitable<void> target_loop(Target* t) {
  error_code ec;
  // Accepts a single connection; a test expecting another must call start_target again.
  auto socket = co_await t->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  ++t->accepted;
  if (!t->tls) {
    co_await serve_conn(t, socket, socket);
    co_return;
  }
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(g_cert_pem));
  ctx.use_private_key(asio::buffer(g_key_pem), asio::ssl::context::pem);
  asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, ctx);
  co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  co_await serve_conn(t, tls, socket);
}

X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca) {
  static long serial = 1;
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add(NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(x, signer, EVP_sha256());
  return x;
}

std::string pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

void start_target(Target& t) {
  asio::co_spawn(t.acceptor.get_executor(), target_loop(&t), asio::detached);
}

void install_test_ca() {
  static bool done = [] {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, ca_key, nullptr, "peerexit test CA", true);
    X509* leaf = make_cert(key, ca_key, ca, "localhost", false);
    g_cert_pem = pem(leaf);
    g_key_pem = pem(key);
    // The process id keeps test binaries running in parallel from overwriting each other's CA
    // file.
    std::string path = ::testing::TempDir() + "peerexit-test-ca-" + std::to_string(::getpid()) + ".pem";
    std::ofstream(path) << pem(ca);
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    X509_free(ca);
    X509_free(leaf);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(key);
    return true;
  }();
  (void)done;
}

awaitable<Result<std::unique_ptr<ByteStream>>> PipeDialer::Dial(std::string host, std::string port,
                                                                dialer::Family family, Context /*stop*/) {
  // Recorded before the error check, so failed dials are listed too.
  dials.push_back({std::move(host), std::move(port), family});
  if (dial_error) co_return fail(*dial_error);
  auto [a, b] = make_memory_pipe(ex_, 64 * 1024);
  // Taken before `a` is moved out; the pointer is valid only as long as the caller keeps the
  // returned stream.
  agent_end = static_cast<MemoryPipeEnd*>(a.get());
  target = std::move(b);
  co_return std::move(a);
}

Result<dialer::DialFunc> PipeDialer::DialContext() {
  if (context_error) return fail(*context_error);
  dialer::DialOptions loopback;  // the targets are on loopback
  loopback.policy.allow_private = true;
  return dialer::system_dial_func(loopback);
}

void run_all(asio::io_context& io) {
  // An io_context that ran out of work stays stopped, and run() would return at once without this
  // restart.
  io.restart();
  io.run();
}

}  // namespace peerexit::testing

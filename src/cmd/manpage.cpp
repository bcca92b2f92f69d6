/*
 * Builds the agent's manual page as one string of troff source, section by section in the order a
 * reader sees them. The options come from option_table(), the same table that feeds the usage
 * listing, so names and defaults follow the parser. Text from outside passes through roff() for
 * escaping, while the fixed prose is already troff and must carry its own escapes. Each piece ends
 * with a line feed, because the next macro has to start in the first column.
 */
#include "cmd/manpage.hpp"

#include <string>
#include <string_view>

#include "cmd/exit_status.hpp"
#include "cmd/flags.hpp"

namespace peerexit::cmd {
namespace {

// Text as troff shows it literally: backslashes doubled, dashes unbreakable
// minus signs, a leading dot or quote escaped.
std::string roff(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The input is read once, character by character, so the backslashes added here are not
    // escaped again: "timeout-dns" becomes "timeout\-dns".
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // troff reads a line starting with a dot or a single quote as a request. The zero-width \& in
  // front keeps it text.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// The variables the agent reads besides its options.
std::string environment_section() {
  // The variable names are spelled out here, so renaming one in the code means changing this text
  // too. The three key entries stand in the order resolve_api_key() tries them.
  return ".SH ENVIRONMENT\n"
         ".TP\n.B PEEREXIT_KEY\nThe API key, when \\fB\\-key\\fR is not given.\n"
         ".TP\n.B PEEREXIT_KEY_FILE\nA file holding the API key, when neither \\fB\\-key\\fR nor "
         "\\fBPEEREXIT_KEY\\fR gives one.\n"
         ".TP\n.B CREDENTIALS_DIRECTORY\nWhere systemd places credentials; the key is read from its file "
         "\\fBpeerexit\\-key\\fR as a last resort.\n"
         ".TP\n.B PEEREXIT_METRICS_ADDR\nServe Prometheus metrics on this address (ip:port), at "
         "\\fB/metrics\\fR. Off when unset. Meant for loopback: any other address is served, with an "
         "error entry at start.\n"
         ".TP\n.B PEEREXIT_RATE_LIMIT\nThe most relayed each way, all proxied traffic together "
         "(e.g. 20MB/s, 100Mbit/s), from 1B/s to 1TB/s (8Tbit/s); a value outside that range or not "
         "understood is a fatal error at start. Off when unset.\n"
         ".TP\n.B PEEREXIT_DATA_BUDGET\nThe data relayed per calendar day, week or month in local time "
         "(e.g. 200GB/month), from one byte to 1000000TB (1EB), fatal outside that range; once spent, new "
         "proxy streams are refused until the next period. Off when unset.\n"
         ".TP\n.B PEEREXIT_STATE_DIR\nWhere the data budget's count is kept across restarts, in the file "
         "\\fBdata\\-budget\\fR. A count of a later period than the clock shows is kept until the clock "
         "passes it; a file that is not a small regular state file (damaged, a link, a FIFO) is renamed "
         "\\fBdata\\-budget.damaged\\fR and counting starts afresh.\n"
         ".TP\n.B NOTIFY_SOCKET\nSet by systemd: the agent reports readiness once a server has authorized it.\n";
}

// What each exit status means; a refused key has its own.
std::string exit_status_section() {
  // The refused-key status is taken from the constant, but 0, 1 and 2 are literals to keep in step
  // by hand. 130 and 143 are 128 plus SIGINT (2) and SIGTERM (15).
  return ".SH EXIT STATUS\n"
         "0 after an orderly shutdown or the usage listing; 1 after a fatal log entry;\n"
         "2 after a command\\-line fault; " +
         std::to_string(kExitKeyRefused) +
         " (EX_CONFIG) when a server refused the API key, which only a new key\n"
         "mends: the systemd unit does not restart the agent after it.\n"
         "A second SIGINT or SIGTERM during the shutdown ends the agent at once,\n"
         "by the signal (a shell reports 130 or 143).\n";
}

}  // namespace

std::string man_page(const std::string& version) {
  std::string m;
  m += ".TH PEEREXIT 1 \"\" \"peerexit " + roff(version) + "\" \"User Commands\"\n";
  m += ".SH NAME\npeerexit \\- lend this machine's internet connection to a proxy network\n";
  m += ".SH SYNOPSIS\n.B peerexit\n.RI [ options ]\n";
  m += ".SH DESCRIPTION\n"
       "peerexit dials the proxy network's servers as a libp2p peer (outbound only, TCP or QUIC),\n"
       "answers their authorization request with its API key and then serves the proxy requests\n"
       "the servers open towards it: plain HTTP requests are forwarded to the target site,\n"
       "CONNECT requests become two\\-way tunnels.\n"
       "It logs JSON lines to standard error and ends on SIGINT.\n";
  m += ".SH OPTIONS\n"
       "Options take one or two dashes, and a value after \\fB=\\fR or as the next argument.\n"
       "Durations are written like 1m30s, 500ms or 2h.\n";
  for (const auto& o : option_table()) {
    // Only the boolean has no kind word. The others use .BI, which alternates bold and italic and
    // joins its arguments without a space, hence the quoted blank after the name.
    if (o.kind.empty()) {
      m += ".TP\n.B \\-" + roff(o.name) + "\n";
    } else {
      m += ".TP\n.BI \"\\-" + roff(o.name) + " \" " + roff(o.kind) + "\n";
    }
    std::string text = o.usage.empty() ? "" : roff(o.usage);
    // The default is empty when it is the kind's zero value, so no bare "(default )" appears.
    // "buffer-copy" yields "io copy buffer (default 16384)".
    if (!o.default_value.empty()) {
      if (!text.empty()) text += " ";
      text += "(default " + roff(o.default_value) + ")";
    }
    // "prod" and "ua" have neither usage text nor a default to print; \& gives their entries a
    // body without a blank line in the source.
    if (text.empty()) text = "\\&";
    m += text + "\n";
  }
  // The parser handles these two outside its option table, so the loop above does not list them.
  m += ".TP\n.BR \\-h \", \" \\-help\nPrint the usage listing and exit.\n";
  m += environment_section();
  m += exit_status_section();
  m += ".SH FILES\n"
       ".TP\n.I /etc/default/peerexit\nSettings of the systemd service.\n"
       ".TP\n.I /lib/systemd/system/peerexit.service\nThe systemd unit.\n";
  return m;
}

}  // namespace peerexit::cmd

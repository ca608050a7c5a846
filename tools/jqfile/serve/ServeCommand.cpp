/*
 * Adds the serve subcommand to the command line and runs the web server until a signal or the end
 * of listening. Parsing fills a shared ServeOptions, and the callback hands it to RunServe, which
 * turns it into a ServerConfig, binds, prints the URL and then blocks in Listen. A second thread
 * waits for SIGINT or SIGTERM and stops the server from outside. The order matters: signals are
 * blocked before the server exists, and the port is bound before the URL is printed.
 */
#include "serve/ServeCommand.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "Tool.h"
#include "media/Ffmpeg.h"
#include "serve/Server.h"

namespace jqfile {
namespace {

struct ServeOptions {
  std::string folder;
  std::string listen = "127.0.0.1:8686";
  std::string token;
  // 0 means not given; RunServe then uses the number of cores.
  unsigned streams = 0;
};

// "HOST:PORT", "[V6]:PORT" or "HOST" (port 8686).
void ParseListen(const std::string& text, std::string& host, int& port) {
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) throw CToolError(kExitUsage, "--listen " + text + ": no ]");
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') throw CToolError(kExitUsage, "--listen " + text + ": bad port");
      portText = text.substr(close + 2);
    }
  } else {
    // Without a colon rfind gives npos, so substr takes the whole text as the host and the port
    // stays 8686.
    size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    if (colon != std::string::npos) portText = text.substr(colon + 1);
  }
  port = 8686;
  if (!portText.empty()) {
    // The length test comes first and keeps stoi from overflowing: 99999 reaches the comparison
    // with 65535, 123456 does not.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(portText) > 65535) {
      throw CToolError(kExitUsage, "--listen " + text + ": the port is not a number up to 65535");
    }
    port = std::stoi(portText);
  }
  if (host.empty()) throw CToolError(kExitUsage, "--listen " + text + ": no address");
}

std::string RandomToken() {
  std::random_device device;
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  // Each digit takes the low 4 bits of one draw, so 32 digits carry 128 bits.
  for (int i = 0; i < 32; ++i) token += kHex[device() & 15];
  return token;
}

void RunServe(const ServeOptions& options) {
  serve::ServerConfig config;
  config.folder = options.folder;
  ParseListen(options.listen, config.host, config.port);
  config.token = options.token;
  bool loopback = serve::IsLoopback(config.host);
  if (!loopback && config.token.empty()) config.token = RandomToken();
  unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; 2 is used then.
  config.streams = options.streams != 0 ? options.streams : (cores != 0 ? cores : 2);

  // SIGINT and SIGTERM reach one thread that stops the server; every other
  // thread, started below, has them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A new thread inherits the mask of its creator, so this must come before the server and the
  // waiter are made. sigwait also needs its signals blocked.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that goes away mid-answer must not end the server.
  signal(SIGPIPE, SIG_IGN);

  media::QuietFfmpegLog();
  serve::CServer server(config);
  // Binding first gives the real port for the URL, which matters when port 0 was asked for.
  int port = server.Bind();
  std::string shownHost =
      config.host.find(':') != std::string::npos ? "[" + config.host + "]" : config.host;
  std::string url = "http://" + shownHost + ":" + std::to_string(port) + "/";
  if (!config.token.empty()) url += "?token=" + config.token;
  std::cout << "jqfile serve: " << url << " (" << options.folder << ")" << std::endl;

  std::atomic<bool> signalled{false};
  std::thread waiter([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    signalled = true;
    server.Stop();
  });
  server.Listen();
  server.Stop();
  // Without this the waiter would stay in sigwait and join would never return. The signal is
  // blocked in that thread, so sigwait takes it and the process is not ended by it.
  if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);  // Listen ended by itself
  waiter.join();
  std::cout << "jqfile serve: stopped" << std::endl;
}

}  // namespace

void AddServeCommand(CLI::App& app) {
  // Shared with the callback, because parsing fills and reads the options after this function has
  // returned.
  auto options = std::make_shared<ServeOptions>();
  CLI::App* command = app.add_subcommand(
      "serve",
      "Serves the recordings under DIR to a web browser: a library page (state,\n"
      "gaps, a thumbnail each), and a page for each recording with a player, its\n"
      "timeline, key-frame thumbnails, the info and gaps tables and clip export.\n"
      "JSON for scripts: /api/recordings, /api/recording?path=P. Serving never\n"
      "changes a recording. Ctrl-C stops it.");
  command->add_option("folder", options->folder, "the folder of recordings")->required();
  command
      ->add_option("--listen", options->listen,
                   "ADDRESS:PORT to listen on (port 0: a free one); another address than\n"
                   "loopback needs a token")
      ->capture_default_str();
  command->add_option("--token", options->token,
                      "a secret every request must carry (a random one is made for a\n"
                      "non-loopback address)");
  command
      ->add_option("--streams", options->streams,
                   "streams, transcodes and exports at once (default: the cores)")
      ->check(CLI::Range(1u, 256u));
  command->footer(std::string("Example: jqfile serve /srv/recordings --listen 127.0.0.1:0\n"
                              "The first line on stdout is \"jqfile serve: URL (DIR)\".\n") +
                  kExitCodesHelp);
  command->callback([options] { RunServe(*options); });
}

}  // namespace jqfile

// The HTTP side of jqfile serve: the pages, the JSON for scripts, the
// player's stream, thumbnails and clip export, behind the request rules
// (GET and HEAD only, the Host of a loopback address, the token of any
// other, paths inside the folder only, a bounded number of streams).
#ifndef JQFILE_SERVE_SERVER_H_
#define JQFILE_SERVE_SERVER_H_

#include <atomic>
#include <memory>
#include <string>

namespace jqfile::serve {

struct ServerConfig {
  std::string folder;  // as the user gave it
  std::string host = "127.0.0.1";
  int port = 8686;           // 0: a free port
  std::string token;         // "": none asked for (loopback only)
  unsigned streams = 2;      // streams, transcodes and exports at once
  unsigned rescanMs = 2000;  // how often the folder is looked at again
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopback(const std::string& host);

class CServer {
 public:
  explicit CServer(const ServerConfig& config);  // throws CToolError
  ~CServer();
  CServer(const CServer&) = delete;
  CServer& operator=(const CServer&) = delete;

  // Binds the address; returns the port (the free one for port 0). Throws
  // CToolError when the address cannot be had.
  int Bind();
  // Serves until Stop.
  void Listen();
  // Safe from any thread; ends every stream's work too.
  void Stop();

 private:
  class CImpl;
  std::unique_ptr<CImpl> impl_;
};

}  // namespace jqfile::serve

#endif  // JQFILE_SERVE_SERVER_H_

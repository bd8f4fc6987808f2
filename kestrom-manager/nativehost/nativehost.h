// The native-messaging host Chrome starts for the companion extension: checks the caller's
// origin, then relays cookie-import exchanges between the desktop app and the extension.
//
// Two tasks: the main task connects, relays and does every write to standard output and every use
// of the desktop connection; the reader task does every read of standard input. They share only
// ReaderQueues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "kestrom-manager/nativehost/desktop.h"
#include "kestrom-manager/nativehost/framing.h"

namespace kestrom::manager::nativehost {

// True when origin equals one of the two configured extension origins, trailing "/" included.
bool IsAllowedOrigin(std::string_view origin);

// Pause between failed connection attempts; tests shorten it.
extern std::chrono::milliseconds connectRetryInterval;

// The reader task's final error. end_of_input marks the input ending cleanly between messages.
struct ReaderError {
  Error error;
  bool end_of_input = false;
};

// The two queues between the tasks: a hand-off for messages (no buffer: the reader waits until
// its message is taken) and a one-slot queue for the reader's final error (never blocks).
class ReaderQueues {
 public:
  // Reader side. Offers payload and waits until the main task takes it; false when the queues
  // were closed first.
  bool Hand(std::string payload);
  // Stores the reader's final error; only the first report is kept.
  void Report(ReaderError error);

  // Main side. Waits until a message is offered or the error arrives (a message first when both
  // are there), or until deadline. The error is delivered once.
  struct Received {
    enum class Kind { kMessage, kError, kTimeout };
    Kind kind = Kind::kTimeout;
    std::string message;
    ReaderError error;
  };
  Received Wait(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Releases a reader blocked in Hand; later Hand calls return false at once.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> offered_;
  std::optional<ReaderError> error_;
  bool error_delivered_ = false;
  bool closed_ = false;
};

// The reader task: readMessage until the first error, handing each payload over, then reports
// that error.
void readMessages(HostInput& input, ReaderQueues& queues);

// Relays one import: reads the request line from the desktop app ("read Kestrom import request:
// %w"; it must be JSON: "Kestrom import request is not valid JSON"), hands it to the extension
// ("write native messaging request: %w"), waits for the extension's answer or the reader's
// error, writes the answer as one line to the desktop app ("write cookies to Kestrom: %w"),
// reads the result line ("read Kestrom import response: %w"; it must be JSON: "Kestrom import
// response is not valid JSON") and hands it to the extension. When the reader's error ends the
// relay, it is returned and *input_ended tells whether the input ended cleanly.
Result<void> bridgeImport(DesktopConn& desktop, const ByteWriter& out, ReaderQueues& queues,
                          bool* input_ended = nullptr);

// Serves the extension whose origin Chrome passed. A refused origin gets the refusal response,
// then the input is read and discarded until it ends or one second has passed, so the browser's
// first write cannot fail on a closed pipe. Otherwise the host connects through connectFunc
// (retrying after connectRetryInterval while the reader runs), relays one import per connection,
// and returns success when the extension's input ends cleanly. A message from the extension while
// no relay runs has nobody to answer it and is dropped, so the reader goes on to notice the end of
// the input. input_fd is not closed.
Result<void> Run(std::string_view origin, int input_fd, const ByteWriter& out);

}  // namespace kestrom::manager::nativehost

// live.cpp: live start-up and shutdown.
#include "vantor/app/live.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "libcommon/bounded_queue.h"
#include "libcommon/logger.h"
#include "libfunc/console_windows.h"
#include "liblink/link_client.h"
#include "vantor/document/doc.h"
#include "vantor/hub/hub.h"
#include "vantor/document/snapshot.h"
#include "vantor/web_server/web_server.h"

namespace vantor {

using common::Logf;

std::string ViewerDisplayAddr(const std::string& bound, const std::string& host_name) {
  for (const std::string prefix : {"0.0.0.0:", "[::]:"}) {
    if (bound.size() > prefix.size() && bound.compare(0, prefix.size(), prefix) == 0) {
      return host_name + ":" + bound.substr(prefix.size());
    }
  }
  return bound;
}

namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

std::string hostName() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// Interrupt and terminate go to one waiting task instead of a handler, so
// the shutdown runs on the main task like any other notification.
class SignalQueue {
 public:
  SignalQueue() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    waiter_ = std::thread([this] {
      while (true) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (done_.load()) return;
        Put(sig);
      }
    });
  }
  ~SignalQueue() {
    done_.store(true);
    q_.Close();
    // An exit command's task may still be inside Put.
    while (putting_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Wakes the waiter; the signal stays blocked, so nothing else sees it.
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
  }
  // Waits while the queue is full.
  void Put(int sig) {
    ++putting_;
    while (!q_.TryPush(sig)) {
      if (q_.Closed()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    --putting_;
  }
  int Wait() {
    while (true) {
      if (std::optional<int> s = q_.Pop(std::chrono::seconds(1))) return *s;
    }
  }

 private:
  sigset_t set_{};
  common::BoundedQueue<int> q_{2};
  std::atomic<bool> done_{false};
  std::atomic<int> putting_{0};
  std::thread waiter_;
};

}  // namespace

int RunLive(const CommandLine& cl) {
  // glibc gives every thread that allocates its own arena and keeps what it
  // freed there: with dozens of HTTP workers each large request (an upload,
  // a points payload) would stay resident once per thread.
  mallopt(M_ARENA_MAX, 2);
  // Large buffers (clouds, payloads, uploads) come from their own mappings
  // and go back to the system when freed, instead of staying in the heap.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Blocked before any task starts, so every task inherits the mask.
  SignalQueue signals;
  if (cl.hide) func::HideConsole();
  const std::string rule(50, '=');
  Logf("%s", rule.c_str());
  Logf("  %s (headless + web viewer)", kVersionText);
  Logf("%s", rule.c_str());

  Scene scene = NewScene();
  const std::string saveDir = cl.cfg.SaveDir.empty() ? DefaultSaveDir() : cl.cfg.SaveDir;
  Doc doc(scene, saveDir, cl.cfg.BroadcastResult);
  doc.RemoveStaleSaveTemps();
  doc.RestoreSavedPlans();

  Hub hub(cl.cfg.HubAddrPort, cl.cfg.HubLineNo, doc);
  doc.SendChat = [&hub](const std::string& t) { hub.SendChat(t); };
  doc.HubDropped = [&hub] { return hub.Dropped(); };
  doc.OnExit = [&signals] { signals.Put(SIGTERM); };

  WebBackend be;
  be.statusJson = [&doc] { return StatusToJson(doc.StatusSnapshot()); };
  be.sceneJson = [&doc] { return SceneDataToJson(doc.SceneSnapshot()); };
  be.pointsBinary = [&doc] { return doc.PointsBinary(); };
  be.pointsVersion = [&doc] { return doc.Versions().points; };
  be.statusVersion = [&doc] { return doc.Versions().status; };
  be.execCommand = [&doc](const std::string& t) { return doc.ExecCommand(t); };
  be.formatScanDiag = [&doc] { return doc.FormatScanDiag(); };
  be.writePcd = [&doc](const ByteSink& out, bool binary) { return doc.WritePCD(out, binary); };
  be.clear = [&doc] { doc.Clear(); };
  be.loadPoints = [&doc](const std::vector<Point3D>& pts, const std::string& source) {
    doc.LoadPoints(pts, source);
  };
  be.hubInfo = [&hub] { return HubInfoToJson(hub.Info()); };
  WebServer web(std::move(be));
  doc.OnChange = [&web] { web.Kick(); };
  doc.OnCamera = [&web](const std::string& t) { web.OnCamera(t); };

  bool serving = false;
  if (common::Result<std::string> bound = web.Serve(cl.cfg.HTTPListen); bound.ok()) {
    serving = true;
    Logf("[Web] Viewer: http://%s/", ViewerDisplayAddr(*bound, hostName()).c_str());
  } else {
    Logf("[Web] cannot listen on %s: %s (viewer disabled)", cl.cfg.HTTPListen.c_str(),
         bound.error().Message().c_str());
  }

  hub.Start();

  if (!cl.files.empty()) {
    if (common::Status st = doc.LoadFile(cl.files[0]); !st.ok()) {
      Logf("[vantor] error load %s: %s", cl.files[0].c_str(), st.error().Message().c_str());
    }
  }

  const int sig = signals.Wait();
  Logf("[vantor] Received %s, shutting down...", signalName(sig));
  hub.Stop();
  liblink::Stop();
  if (serving) web.Stop();
  Logf("bye");
  return 0;
}

}  // namespace vantor

// live.cpp: live start-up and shutdown.
#include "vantor/app/live.h"

#include <malloc.h>

#include <thread>

#include "libcommon/logger.h"
#include "libcommon/platform/os.h"
#include "libcommon/platform/signals.h"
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

std::string hostName() {
  common::Result<std::string> name = common::HostName();
  return name.ok() ? *name : "localhost";
}

}  // namespace

int RunLive(const CommandLine& cl) {
  // glibc gives every thread that allocates its own arena and keeps what it
  // freed there: with dozens of HTTP workers each large request (an upload,
  // a points payload) would stay resident once per thread.
  mallopt(M_ARENA_MAX, 2);
  // Large buffers (clouds, payloads, uploads) come from their own mappings
  // and go back to the system when freed, instead of staying in the heap.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Interrupt and terminate go to one waiting task instead of a handler, so
  // the shutdown runs on the main task like any other notification. Watched
  // before any task starts, so every task inherits the block.
  auto signals = common::SignalQueue::Create(2);
  if (!signals.ok()) {
    Logf("[vantor] %s", signals.error().Message().c_str());
    return 1;
  }
  common::SignalQueue& exitQueue = **signals;
  if (common::Status st =
          exitQueue.Watch({common::ExitSignal::kInterrupt, common::ExitSignal::kTerminate});
      !st.ok()) {
    Logf("[vantor] %s", st.error().Message().c_str());
    return 1;
  }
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
  // The exit command's task waits while the queue is full.
  doc.OnExit = [&exitQueue] {
    while (!exitQueue.TryPush(common::ExitSignal::kTerminate) && !exitQueue.Closed()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };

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

  std::optional<common::ExitSignal> sig;
  while (!sig) sig = exitQueue.Pop(std::chrono::seconds(1));
  // An exit command still running after this finds the queue closed.
  exitQueue.Close();
  Logf("[vantor] Received %s, shutting down...", common::ExitSignalName(*sig));
  hub.Stop();
  liblink::Stop();
  if (serving) web.Stop();
  Logf("bye");
  return 0;
}

}  // namespace vantor

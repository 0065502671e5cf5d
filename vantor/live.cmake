# Live mode: the scene document, snapshots, hub line dispatch and commands,
# load progress, the hub adapter and the live start-up.
list(APPEND VANTOR_SOURCES
  doc.cpp snapshot.cpp dispatch.cpp commands.cpp commands_text.cpp load_progress.cpp hub.cpp live.cpp)

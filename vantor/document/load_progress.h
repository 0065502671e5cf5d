// load_progress.h: the load and hook texts that change the scene's mirror of
// the crane's loading progress and of the spreader's grab hooks (the records
// are in load_records.h). Guarded by the document lock like the rest of the
// scene.
#pragma once

#include <string>
#include <vector>

#include "vantor/scene/load_records.h"

namespace vantor {

class Doc;
struct Scene;

// The load texts (the words after "load"): changes the scene's load progress
// under the document lock and answers with a reply text.
std::string handleLoadCommand(Doc& doc, const std::vector<std::string>& words);
// The hook texts (the words after "hooks"): holding report, shape, status, clear.
std::string handleHooksCommand(Doc& doc, const std::vector<std::string>& words);
// "line" or "square" for the accepted shape words; false for any other text.
bool normalizeHookShape(const std::string& text, std::string* shape);

// The scene's load progress as the crane's plan records it (the plan, else
// the cargo's embedded plan): completed, grabbed, placed or idle.
void SyncLoadFromPlan(Scene& scene);

}  // namespace vantor

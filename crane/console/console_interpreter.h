// console_interpreter.h: the console's command language. handleCommand of
// ConsoleReader (console_reader.h) answers a waiting single-step prompt,
// forwards "."-lines to the hub, or runs one of the command words; the
// commands that act on the machine directly live here too.
//
// Everything here runs on the console input task, one command at a time;
// every result is a console text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "crane/workflows/load_workflow.h"

namespace crane {

class ConsoleReader;

// The single-step answer a whole trimmed, lower-cased line stands for.
std::optional<StepAction> LookupStepAnswer(const std::string& lowered);

// A duration rounded to whole seconds, halves away from zero.
std::chrono::nanoseconds RoundToSecond(std::chrono::nanoseconds d);

// Command words; `words` are the typed words, the command word first.
void cmdStop(ConsoleReader& r, const std::vector<std::string>& words);
void cmdQuit(ConsoleReader& r, const std::vector<std::string>& words);
void cmdStep(ConsoleReader& r, const std::vector<std::string>& words);
void cmdReset(ConsoleReader& r, const std::vector<std::string>& words);
void cmdStart(ConsoleReader& r, const std::vector<std::string>& words);
void cmdPause(ConsoleReader& r, const std::vector<std::string>& words);
void cmdMove(ConsoleReader& r, const std::vector<std::string>& words);
void cmdLocate(ConsoleReader& r, const std::vector<std::string>& words);
void cmdGrab(ConsoleReader& r, const std::vector<std::string>& words);
void cmdTransform(ConsoleReader& r, const std::vector<std::string>& words);
// A line that begins with "." or "。", as typed (trimmed).
void consoleForward(ConsoleReader& r, const std::string& line);

}  // namespace crane

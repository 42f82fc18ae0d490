// The entry points of screens_scripted.so, the scripted GUI module.
//
// The script (env BQ_GUI_SCRIPT) and the record file (env BQ_GUI_RECORD) are opened by the
// first CreateClientGUI of the process and kept for the objects that follow, so the runs of one
// process take the script's answers in order. A different file name in the environment makes
// the next CreateClientGUI open that file instead. The module is linked with -z nodelete, so
// this state also outlives a dlclose.
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

// Only the two entry points leave the module; everything else is hidden.
#pragma GCC visibility push(default)
#include "bq/ClientGui.h"
#pragma GCC visibility pop

#include "gui/scripted/ScriptText.h"
#include "gui/scripted/ScriptedGui.h"

namespace {

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The script and record file of the process.
class SharedFiles {
 public:
  void Get(std::shared_ptr<Script>* script, std::shared_ptr<RecordFile>* record) {
    const std::string scriptPath = EnvironmentValue("BQ_GUI_SCRIPT");
    const std::string recordPath = EnvironmentValue("BQ_GUI_RECORD");
    std::lock_guard<std::mutex> lock(mutex_);
    if (!record_ || recordPath != recordPath_) {
      record_ = std::make_shared<RecordFile>(recordPath);
      recordPath_ = recordPath;
      if (!record_->open()) std::cerr << "scripted GUI: " << record_->error() << "\n";
    }
    if (!script_ || scriptPath != scriptPath_) {
      script_ = Load(scriptPath, *record_);
      scriptPath_ = scriptPath;
    }
    *script = script_;
    *record = record_;
  }

 private:
  // Reads the script; every problem goes to standard error and to the record.
  static std::shared_ptr<Script> Load(const std::string& path, RecordFile& record) {
    auto script = std::make_shared<Script>();
    std::vector<Script::Error> errors;
    if (path.empty()) {
      errors.push_back({0, "BQ_GUI_SCRIPT is not set; every dialog is left"});
    } else {
      std::ifstream file(path, std::ios::binary);
      if (!file) {
        errors.push_back({0, "cannot read script " + path});
      } else {
        std::ostringstream text;
        text << file.rdbuf();
        script->Parse(text.str(), &errors);
      }
    }
    for (const Script::Error& error : errors) {
      std::cerr << "scripted GUI: " << path << ":" << error.line << ": " << error.text << "\n";
      record.Write("ScriptError line=" + std::to_string(error.line) + " text=" + Quote(error.text));
    }
    return script;
  }

  std::mutex mutex_;  // guards the fields below; CreateClientGUI may come from any thread
  std::string scriptPath_;
  std::string recordPath_;
  std::shared_ptr<Script> script_;
  std::shared_ptr<RecordFile> record_;
};

SharedFiles& Files() {
  static SharedFiles files;
  return files;
}

}  // namespace

extern "C" ClientGui* CreateClientGUI() {
  try {
    std::shared_ptr<Script> script;
    std::shared_ptr<RecordFile> record;
    Files().Get(&script, &record);
    return new ScriptedGui(std::move(script), std::move(record));
  } catch (...) {
    return nullptr;
  }
}

extern "C" void DestroyClientGUI(ClientGui* gui) { delete gui; }

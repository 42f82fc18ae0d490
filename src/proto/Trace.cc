/*
 * Turns messages into one-line debug text with credentials masked, and sends copies of log lines
 * to the server through the outgoing queue. TraceMessage gets its text from TraceText and passes
 * it to LogWithServerCopy, which queues a copy only if the line was logged. The masking printer is
 * built once and shared by later traces.
 */
#include "proto/Trace.h"

#include <cstdio>

#include <google/protobuf/text_format.h>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::TextFormat;

// Includes the quotes, because a custom value printer supplies the whole value, quotes and all.
constexpr char MASK[] = "\"********\"";

// Prints a credential field's value as asterisks, whatever it holds.
class MaskedValuePrinter : public TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string&, TextFormat::BaseTextGenerator* out) const override {
    out->PrintLiteral(MASK);
  }
  void PrintBytes(const std::string&, TextFormat::BaseTextGenerator* out) const override {
    out->PrintLiteral(MASK);
  }
};

// The printer owns the registered value printer. A field name missing from the schema, or one
// registered twice, aborts the process when the first trace builds the printer, rather than
// letting a credential print in clear.
void MaskField(TextFormat::Printer& printer, const Descriptor* message, const char* field) {
  const FieldDescriptor* descriptor = message->FindFieldByName(field);
  // Invariant: the credential fields named below exist in the schema.
  if (descriptor == nullptr || !printer.RegisterFieldValuePrinter(descriptor, new MaskedValuePrinter))
    abort();
}

TextFormat::Printer BuildTracePrinter() {
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  for (const Descriptor* d : {bqprotomsg::ClientVersionAuth::descriptor(),
                              bqprotomsg::SessionEstablished::descriptor(),
                              bqprotomsg::StartEnv::descriptor()}) {
    MaskField(printer, d, "session_id");
  }
  for (const Descriptor* d : {bqprotomsg::ClientVersionAuth::descriptor(),
                              bqprotomsg::LauncherAuth::descriptor(),
                              bqprotomsg::NewUser::descriptor()}) {
    MaskField(printer, d, "invite_code");
  }
  MaskField(printer, bqprotomsg::StartEnv::descriptor(), "primary_session_id");
  MaskField(printer, bqprotomsg::StartEnv::descriptor(), "cert");
  MaskField(printer, bqprotomsg::StartEnv::descriptor(), "session_cert");
  MaskField(printer, bqprotomsg::OOBCodeEntry::descriptor(), "code");
  MaskField(printer, bqprotomsg::CertFile::descriptor(), "contents");
  return printer;
}

}  // namespace

std::string TraceText(const WireMessage& message) {
  // Were log messages traced, tracing a queued server copy would queue yet another copy.
  if (message.has_display() || message.has_log()) return std::string();
  if (message.has_file_transfer()) {
    // The name comes from the server: bounded formatting cuts a long one at the buffer.
    char line[256];
    // Gives only the size of the contents, never the bytes. A name that fills the buffer also
    // pushes out the byte count and the newline.
    snprintf(line, sizeof line, "payload: file_transfer '%s', %d bytes\n",
             message.file_transfer().name().c_str(),
             static_cast<int>(message.file_transfer().contents().size()));
    return line;
  }
  static const TextFormat::Printer printer = BuildTracePrinter();
  // The type is derived on a copy, since the caller's message is const and may not carry one yet.
  WireMessage typed(message);
  DeriveMessageType(typed);
  std::string printed;
  printer.PrintToString(typed, &printed);
  std::string text = " payload: " + printed + "\n";
  if (text.size() > TRACE_MAX_CHARS) text.resize(TRACE_MAX_CHARS);
  return text;
}

void TraceMessage(OutgoingQueue& queue, const WireMessage& message) {
  // Checked first to spare the copying and formatting when DEBUG lines are not written.
  if (!LogWrites(LogLevel::DEBUG)) return;
  const std::string text = TraceText(message);
  if (!text.empty()) LogWithServerCopy(queue, LogLevel::DEBUG, text);
}

void LogWithServerCopy(OutgoingQueue& queue, LogLevel level, const std::string& text) {
  if (!LogLine(level, text)) return;
  auto copy = std::make_unique<WireMessage>();
  bqprotomsg::Log* log = copy->mutable_log();
  // Ends the copy with a newline if the text lacks one, as a trace cut at TRACE_MAX_CHARS does.
  log->set_message(!text.empty() && text.back() == '\n' ? text : text + "\n");
  switch (level) {
    case LogLevel::DEBUG:
      log->set_level(bqprotomsg::Log::LOG_DEBUG);
      break;
    case LogLevel::ERROR:
      log->set_level(bqprotomsg::Log::LOG_ERROR);
      break;
    case LogLevel::INFO:
    // STATUS lines reach the server as LOG_INFO.
    case LogLevel::STATUS:
      log->set_level(bqprotomsg::Log::LOG_INFO);
      break;
  }
  QueueMessage(queue, std::move(copy));
}

#include "lib/exception/exception.h"

#include "platform/compiler.h"

namespace lib::exception {
namespace {

constexpr int kMaxFrames = 32;

errors::Error newException(std::string code, errors::Error inner, std::shared_ptr<const Data> data,
                           platform::StackAddresses callers) {
  return errors::Error(
      std::make_shared<Exception>(std::move(code), std::move(inner), std::move(data), std::move(callers)));
}

void AppendDataLine(fmt::State& state, const Data& data) {
  state.Write("\tdata-");
  fmt::State inner = state.Nested(state.GetSpec());
  fmt::FormatValue(inner, data);
  state.LineBreak();
}

}  // namespace

Exception::Exception(std::string code, errors::Error inner, std::shared_ptr<const Data> data,
                     platform::StackAddresses callers)
    : error_code_(std::move(code)),
      inner_(std::move(inner)),
      data_(std::move(data)),
      callers_(std::move(callers)) {}

void AppendFrame(std::string& out, std::uintptr_t address) {
  const platform::Frame frame = platform::ResolveFrame(address);
  if (frame.function.empty()) {
    if (frame.module.empty()) {
      out += "\t\tunknown:0\n";
      return;
    }
    // Unresolved, but module and offset still let it be resolved offline.
    fmt::Appendf(out, "\t\t%s+0x%x\n\tunknown:0\n", frame.module, frame.offset);
    return;
  }
  out += "\t\t";
  out += frame.function;
  out += "\n\t";
  out += frame.file.empty() ? "unknown" : frame.file;
  out += ':';
  out += std::to_string(frame.line);
  out += '\n';
}

// The value's own line breaks go through the state, so that a log entry
// keeps them; the code, the data and the inner error are written as text,
// whose line breaks a log entry escapes.
void Exception::Format(fmt::State& state) const {
  const char verb = state.Verb();
  if (verb == 's') {
    state.Write(error_code_);
    state.LineBreak();
    return;
  }
  if (verb != 'v') return;
  const bool detailed = state.Plus();
  state.Write(error_code_);
  state.LineBreak();
  if (data_ && !data_->empty()) AppendDataLine(state, *data_);
  std::string frames;
  for (std::size_t i = 0; i < callers_.size(); ++i) {
    AppendFrame(frames, callers_[i]);
    if (!detailed) break;
  }
  state.WriteLines(frames);
  if (inner_) {
    fmt::Spec spec;
    spec.plus_v = detailed;
    fmt::State inner_state = state.Nested(spec);
    inner_.Format(inner_state);
    state.LineBreak();
  }
}

// Must not be inlined: without a frame of its own, the erase below would drop the caller's frame
// instead.
PLATFORM_NOINLINE errors::Error New(std::string error_code, errors::Error inner) {
  // The capture starts inside New; drop that frame so that the first one is
  // the code that called New.
  platform::StackAddresses callers = platform::CaptureStack(0, kMaxFrames + 1);
  // The capture asks for 33 addresses so that 32 remain after this drop.
  if (!callers.empty()) callers.erase(callers.begin());
  if (callers.size() > kMaxFrames) callers.resize(kMaxFrames);
  return newException(std::move(error_code), std::move(inner), nullptr, std::move(callers));
}

const Exception* As(const errors::Error& err) { return err.As<Exception>(); }

// Also empty for an Error that holds none, since As then gives nullptr.
std::string CodeOf(const errors::Error& err) {
  const Exception* e = As(err);
  return e ? e->GetErrorCode() : std::string();
}

}  // namespace lib::exception

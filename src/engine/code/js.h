#pragma once
// JavaScriptCore plumbing shared by the compile check and the worker's interpreter.
#include <JavaScriptCore/JavaScript.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::engine::js {

// Engine options for this process; must run before the first JavaScriptCore VM exists.
void configureEngine();

std::string toUtf8(JSStringRef s);
// String form of a value; "" when it cannot be converted.
std::string toUtf8(JSContextRef ctx, JSValueRef v);

// Evaluates a script; an uncaught exception becomes an error carrying its string form.
Result<JSValueRef> evaluate(JSContextRef ctx, std::string_view script, const char* name);

struct CompileOutput {
  std::string code;
};

// The transform bundle loaded into its own global context.
class TransformHost {
 public:
  static Result<std::unique_ptr<TransformHost>> create();
  ~TransformHost();
  TransformHost(const TransformHost&) = delete;
  TransformHost& operator=(const TransformHost&) = delete;

  // The compile check (not thread-safe; callers serialise). With `limitCalls` the returned code
  // counts the nesting of its own function calls and throws a RangeError past 1024 of them; it
  // needs the interpreter's wrapper around it.
  Result<std::string> compile(std::string_view source, bool limitCalls = false);
  JSContextGroupRef group() const { return JSContextGetGroup(ctx_); }

 private:
  TransformHost() = default;
  JSGlobalContextRef ctx_ = nullptr;
  JSObjectRef compileFn_ = nullptr;
};

// A fresh interpreter for one run: standard built-ins only, clock at the Unix epoch,
// Math.random refused.
class Interpreter {
 public:
  static Result<std::unique_ptr<Interpreter>> create(JSContextGroupRef group);
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Wraps the transformed source, calls run on the raw input text, returns the JSON text.
  Result<std::string> run(std::string_view transformed, std::string_view rawInput);

 private:
  Interpreter() = default;
  JSGlobalContextRef ctx_ = nullptr;
};

}  // namespace tw::engine::js

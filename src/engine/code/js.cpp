#include "engine/code/js.h"

#if __has_include(<jsc/jsc.h>)
#include <jsc/jsc.h>
#define TW_HAVE_JSC_OPTIONS 1
#endif

#include <boost/json.hpp>
#include <mutex>
#include <vector>

#include "engine/code/bundle.h"

namespace tw::engine::js {

namespace {

struct Str {
  JSStringRef ref;
  // Decodes UTF-8 ourselves: a NUL inside the text must not end it, and malformed bytes become
  // U+FFFD instead of emptying the string.
  explicit Str(std::string_view text) {
    std::vector<JSChar> u;
    u.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
      unsigned c = p[i];
      if (c < 0x80) {
        u.push_back(JSChar(c));
        ++i;
        continue;
      }
      int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      unsigned cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      bool good = len > 0 && i + size_t(len) <= n;
      for (int k = 1; good && k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) good = false;
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      if (good && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
        good = false;
      if (!good) {
        u.push_back(0xFFFD);
        ++i;
        continue;
      }
      if (cp >= 0x10000) {
        cp -= 0x10000;
        u.push_back(JSChar(0xD800 + (cp >> 10)));
        u.push_back(JSChar(0xDC00 + (cp & 0x3FF)));
      } else {
        u.push_back(JSChar(cp));
      }
      i += size_t(len);
    }
    ref = JSStringCreateWithCharacters(u.data(), u.size());
  }
  ~Str() { JSStringRelease(ref); }
  Str(const Str&) = delete;
  Str& operator=(const Str&) = delete;
};

// The prelude makes the fresh global object a pure-computation sandbox before any author code.
constexpr const char* kPrelude = R"JS((function () {
  "use strict";
  const define = (obj, name, value) =>
    Object.defineProperty(obj, name, { value, writable: true, configurable: true, enumerable: false });
  // Only the standard built-ins: the engine adds a console and WebAssembly.
  delete globalThis.console;
  delete globalThis.WebAssembly;
  const RealDate = Date;
  const FixedDate = new Proxy(RealDate, {
    construct(target, args, newTarget) {
      return Reflect.construct(target, args.length === 0 ? [0] : args, newTarget);
    },
    apply() {
      return new RealDate(0).toString();
    },
  });
  define(RealDate, "now", function now() { return 0; });
  define(RealDate.prototype, "constructor", FixedDate);
  define(globalThis, "Date", FixedDate);
  if (typeof Intl === "object" && Intl.DateTimeFormat) {
    const proto = Intl.DateTimeFormat.prototype;
    const formatGetter = Object.getOwnPropertyDescriptor(proto, "format").get;
    Object.defineProperty(proto, "format", {
      configurable: true,
      get() {
        const format = formatGetter.call(this);
        return function (date) { return format(date === undefined ? 0 : date); };
      },
    });
    const formatToParts = proto.formatToParts;
    define(proto, "formatToParts", function formatToParts_(date) {
      return formatToParts.call(this, date === undefined ? 0 : date);
    });
  }
  define(Math, "random", function random() { throw new TypeError("随机数不是纯计算输入"); });
})();)JS";

// The wrapper keeps its own JSON and isFinite, runs the author's code in an inner strict
// function and refuses anything that is not plain synchronous JSON data. Its own failures are
// thrown as strings so that the step's error text is exactly the message.
constexpr const char* kWrapperHead = R"JS((function () {
"use strict";
const parse = JSON.parse, stringify = JSON.stringify, finite = isFinite;
const notJson = "请返回同步 JSON 数据";
const replacer = function (key, value) {
  const type = typeof value;
  if (value === undefined || type === "symbol" || type === "function" ||
      (type === "number" && !finite(value))) throw notJson;
  if (value !== null && type === "object" && typeof value.then === "function") throw notJson;
  return value;
};
return function (raw) {
  "use strict";
  let __twCallDepth = 0;
  const input = parse(raw);
  const run = (function () {
"use strict";
)JS";
constexpr const char* kWrapperTail = R"JS(
;
    if (typeof run !== "function") throw "代码需要定义 run(input) 函数";
    return run;
  })();
  return stringify(run(input), replacer);
};
})()
)JS";

}  // namespace

void configureEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef TW_HAVE_JSC_OPTIONS
    // The optimising tier costs hundreds of milliseconds on the parser's first run and buys
    // nothing for short pure functions.
    jsc_options_set_boolean("useDFGJIT", FALSE);
    // Proper tail calls would turn a runaway `return run(n + 1)` into an endless loop instead
    // of the stack-overflow error every other engine gives.
    jsc_options_set_boolean("useTailCalls", FALSE);
#endif
  });
}

std::string toUtf8(JSStringRef s) {
  if (!s) return {};
  // Converted here: the engine's own converter gives up on a lone surrogate, which a string may
  // hold; that becomes U+FFFD like any undecodable text.
  const JSChar* u = JSStringGetCharactersPtr(s);
  size_t n = JSStringGetLength(s);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    unsigned cp = u[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unsigned(u[i + 1]) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string toUtf8(JSContextRef ctx, JSValueRef v) {
  JSValueRef exc = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, v, &exc);
  if (!s) return {};
  std::string out = toUtf8(s);
  JSStringRelease(s);
  return out;
}

namespace {
Error exceptionError(JSContextRef ctx, JSValueRef exc) {
  JSValueRef convertError = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, exc, &convertError);
  if (!s) return Error("uncaught exception");  // a value with no string form (a symbol)
  std::string text = toUtf8(s);
  JSStringRelease(s);
  // An empty message still has to read as a failure, and as the message it was.
  if (text.empty()) text = "uncaught exception: \"\"";
  return Error(text);
}
}  // namespace

Result<JSValueRef> evaluate(JSContextRef ctx, std::string_view script, const char* name) {
  Str text(script);
  Str url(name);
  JSValueRef exc = nullptr;
  JSValueRef v = JSEvaluateScript(ctx, text.ref, nullptr, url.ref, 1, &exc);
  if (exc) return fail(exceptionError(ctx, exc));
  return v;
}

Result<std::unique_ptr<TransformHost>> TransformHost::create() {
  configureEngine();
  std::unique_ptr<TransformHost> host(new TransformHost());
  host->ctx_ = JSGlobalContextCreate(nullptr);
  if (!host->ctx_) return fail("JavaScript engine unavailable");
  TRY(evaluate(host->ctx_, std::string_view(kTransformBundle, kTransformBundleSize),
               "transform.js"));
  Str name("twCompile");
  JSValueRef fn =
      JSObjectGetProperty(host->ctx_, JSContextGetGlobalObject(host->ctx_), name.ref, nullptr);
  if (!fn || !JSValueIsObject(host->ctx_, fn) ||
      !JSObjectIsFunction(host->ctx_, JSValueToObject(host->ctx_, fn, nullptr)))
    return fail("transform bundle lacks twCompile");
  host->compileFn_ = JSValueToObject(host->ctx_, fn, nullptr);
  JSValueProtect(host->ctx_, host->compileFn_);
  return host;
}

TransformHost::~TransformHost() {
  if (compileFn_) JSValueUnprotect(ctx_, compileFn_);
  if (ctx_) JSGlobalContextRelease(ctx_);
}

Result<std::string> TransformHost::compile(std::string_view source, bool limitCalls) {
  Str src(source);
  JSValueRef args[2] = {JSValueMakeString(ctx_, src.ref), JSValueMakeBoolean(ctx_, limitCalls)};
  JSValueRef exc = nullptr;
  JSValueRef reply = JSObjectCallAsFunction(ctx_, compileFn_, nullptr, 2, args, &exc);
  if (exc) return fail(exceptionError(ctx_, exc));
  std::string text = toUtf8(ctx_, reply);

  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return fail("transform bundle gave no answer");
  auto& o = v.as_object();
  auto str = [&](const char* key) -> std::string {
    auto* p = o.if_contains(key);
    return p && p->is_string() ? std::string(p->as_string()) : std::string();
  };

  if (o.contains("transformError")) {
    std::string message = str("transformError");
    auto* line = o.if_contains("line");
    long n = line && line->is_int64() ? long(line->as_int64()) : 0;
    if (n > 0) return fail("第 " + std::to_string(n) + " 行：" + message);
    return fail(message);
  }
  if (o.contains("parseError"))
    return fail("请使用无需 import 或 export 的本地函数：" + str("parseError"));

  auto* statements = o.if_contains("statements");
  if (statements && statements->is_array()) {
    for (auto& s : statements->as_array()) {
      if (!s.is_object()) continue;
      auto& st = s.as_object();
      auto* kind = st.if_contains("kind");
      if (!kind || !kind->is_string()) continue;
      if (kind->as_string() == "function") {
        auto* name = st.if_contains("name");
        if (!name || !name->is_string() || name->as_string() != "run") continue;
        auto flag = [&](const char* key) {
          auto* p = st.if_contains(key);
          return p && p->is_bool() && p->as_bool();
        };
        if (flag("async") || flag("generator")) return fail("run 需要同步返回 JSON");
        return str("code");
      }
      if (auto* names = st.if_contains("names"); names && names->is_array()) {
        for (auto& n : names->as_array())
          if (n.is_string() && n.as_string() == "run") return str("code");
      }
    }
  }
  return fail("代码需要定义 run(input) 函数");
}

Result<std::unique_ptr<Interpreter>> Interpreter::create(JSContextGroupRef group) {
  configureEngine();
  std::unique_ptr<Interpreter> in(new Interpreter());
  in->ctx_ = JSGlobalContextCreateInGroup(group, nullptr);
  if (!in->ctx_) return fail("JavaScript engine unavailable");
  TRY(evaluate(in->ctx_, kPrelude, "prelude.js"));
  return in;
}

Interpreter::~Interpreter() {
  if (ctx_) JSGlobalContextRelease(ctx_);
}

Result<std::string> Interpreter::run(std::string_view transformed, std::string_view rawInput) {
  std::string script;
  script.reserve(transformed.size() + 1024);
  script += kWrapperHead;
  script += transformed;
  script += kWrapperTail;
  JSValueRef wrapper = TRY(evaluate(ctx_, script, "node.js"));
  if (!JSValueIsObject(ctx_, wrapper)) return fail("代码包装器错误");
  JSObjectRef fn = JSValueToObject(ctx_, wrapper, nullptr);
  if (!fn || !JSObjectIsFunction(ctx_, fn)) return fail("代码包装器错误");

  Str raw(rawInput);
  JSValueRef arg = JSValueMakeString(ctx_, raw.ref);
  JSValueRef exc = nullptr;
  JSValueRef result = JSObjectCallAsFunction(ctx_, fn, nullptr, 1, &arg, &exc);
  if (exc) return fail(exceptionError(ctx_, exc));
  return toUtf8(ctx_, result);
}

}  // namespace tw::engine::js

#include "engine/validate.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/quote.h"
#include "base/zone.h"
#include "engine/code/code.h"
#include "engine/inputs.h"
#include "engine/mail_address.h"
#include "engine/origin.h"

namespace tw::engine {

// The code worker's compile check; a seam so that rule tests need no JavaScript engine. It takes
// the compile a run needs (same verdict, same messages), which is then kept: a published step's
// first run, even in a later session, finds its code compiled.
CompileCheck compileCheck = [](std::string_view source) -> Status {
  auto compiled = compileForRun(source);
  if (!compiled) return fail(compiled.error());
  return ok();
};

namespace {

bool isAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAsciiAlnum(char c) {
  return isAsciiAlpha(c) || isAsciiDigit(c);
}
bool isLowerAlpha(char c) {
  return c >= 'a' && c <= 'z';
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool mediaTypeChar(char c) {
  return isAsciiAlnum(c) || std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
}

// "^[a-z][a-z0-9-]{0,31}(\.[A-Za-z][A-Za-z0-9-]{0,15})?$"
bool validCategory(std::string_view c) {
  std::string_view archive = c.substr(0, c.find('.'));
  if (archive.empty() || archive.size() > 32 || !isLowerAlpha(archive[0])) return false;
  for (char ch : archive)
    if (!isLowerAlpha(ch) && !isAsciiDigit(ch) && ch != '-') return false;
  if (archive.size() == c.size()) return true;
  std::string_view sub = c.substr(archive.size() + 1);
  if (sub.empty() || sub.size() > 16 || !isAsciiAlpha(sub[0])) return false;
  for (char ch : sub)
    if (!isAsciiAlnum(ch) && ch != '-') return false;
  return true;
}

bool validFieldType(std::string_view t) {
  return oneOf(
      t, {kFieldText, kFieldMultiline, kFieldNumber, kFieldChoice, kFieldBoolean, kFieldFile});
}

}  // namespace

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 96 || !isAsciiAlnum(id[0])) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '_' || c == '-'; });
}

bool validFieldKey(std::string_view key) {
  if (key.empty() || !isAsciiAlpha(key[0])) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return isAsciiAlnum(c) || c == '_'; });
}

bool validAcceptExtension(std::string_view e) {
  if (e.size() < 2 || e[0] != '.' || !isAsciiAlnum(e[1])) return false;
  return std::all_of(e.begin() + 1, e.end(), [](char c) {
    return isAsciiAlnum(c) || c == '.' || c == '_' || c == '+' || c == '-';
  });
}

bool validMediaTypePattern(std::string_view e) {
  auto slash = e.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view type = e.substr(0, slash), sub = e.substr(slash + 1);
  if (!std::all_of(type.begin(), type.end(), mediaTypeChar)) return false;
  if (sub == "*") return true;
  return !sub.empty() && std::all_of(sub.begin(), sub.end(), mediaTypeChar);
}

bool validFilename(std::string_view name) {
  if (name.empty() || name.front() == '/' || name == "..") return false;
  if (name.front() == '.' || name.back() == '.') return false;
  if (trimSpace(name) != name) return false;
  for (std::string_view s = name; !s.empty();) {
    Rune r = decodeRune(s);
    if (r.width == 1 && r.value == kRuneError) return false;
    s.remove_prefix(r.width);
    char32_t c = r.value;
    if (c == U'.' || c == U'_' || c == U'-' || c == U' ') continue;
    if (!isLetterRune(c) && !isDigitRune(c) && !isMarkRune(c)) return false;
  }
  // Device names stay reserved whatever follows the first dot ("con.txt").
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper(base);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (oneOf(upper, {"NUL", "PRN", "AUX", "CON"})) return false;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
      isAsciiDigit(upper[3]))
    return false;
  return true;
}

Status ValidateArxiv(const std::vector<std::string>& categories, std::int64_t limit) {
  if (categories.empty() || categories.size() > 6) return fail("请选择 1 至 6 个 arXiv 分类");
  for (const auto& c : categories)
    if (!validCategory(c)) return fail("arXiv 分类格式无效：" + quoteQ(c));
  if (limit < 1 || limit > 30) return fail("arXiv 检索数量应为 1 至 30 篇");
  return ok();
}

Status ValidateSchedule(std::string_view time, std::string_view zone) {
  // Exactly what reads as "15:04" and prints back the same: two-digit hour 00-23, minute 00-59.
  bool timeOK = time.size() == 5 && isAsciiDigit(time[0]) && isAsciiDigit(time[1]) &&
                time[2] == ':' && isAsciiDigit(time[3]) && isAsciiDigit(time[4]) &&
                (time[0] - '0') * 10 + (time[1] - '0') <= 23 && time[3] <= '5';
  if (!timeOK) return fail("每日运行时间需要使用 24 小时制 HH:MM");
  if (zone.empty() || zone == "Local") return fail("请指定每日运行所用的时区");
  if (!Zone::load(zone)) return fail("无法识别每日运行所用的时区");
  return ok();
}

Status DailySchedule::Validate() const {
  return ValidateSchedule(time, timezone);
}

Status validateFileField(const RunField& f) {
  if (f.type == kFieldFile) {
    if (!f.default_.empty() || !oneOf(f.readAs, {"", "text", "base64"}))
      return fail("文件需在运行时提供，读取方式可选 text 或 base64");
    for (const auto& a : f.accept)
      if (!validAcceptExtension(a) && !validMediaTypePattern(a))
        return fail("无效的文件筛选条件 " + quoteQ(a) +
                    "，可使用 .pdf 或 image/*，允许所有文件时省略 accept");
    return ok();
  }
  if (!f.accept.empty() || !f.readAs.empty()) return fail("仅文件字段支持 accept 和 readAs");
  return ok();
}

Status validateInputs(const Workflow& w) {
  std::set<std::string_view> used;
  for (const auto& f : w.inputs) {
    if (!validFieldKey(f.key) || used.contains(f.key) || isBlank(f.label))
      return fail("运行参数 " + quoteQ(f.key) + " 需要唯一的英文标识和显示名称");
    used.insert(f.key);
    if (!validFieldType(f.type)) return fail("运行参数 " + f.label + " 的类型不支持");
    if (auto st = validateFileField(f); !st) return fail(wrap(f.label + "：", st.error()));
    bool isNumber = f.type == kFieldNumber;
    if (((f.minimum || f.maximum) && !isNumber) ||
        (f.minimum && f.maximum && *f.maximum < *f.minimum))
      return fail(f.label + " 的数字范围无效");
    bool isChoice = f.type == kFieldChoice;
    if (isChoice == f.options.empty()) return fail("仅单选字段需要候选项：" + f.label);
    for (std::size_t i = 0; i < f.options.size(); ++i) {
      bool repeated =
          std::find(f.options.begin(), f.options.begin() + static_cast<std::ptrdiff_t>(i),
                    f.options[i]) != f.options.begin() + static_cast<std::ptrdiff_t>(i);
      if (isBlank(f.options[i]) || repeated) return fail(f.label + " 的选项为空或重复");
    }
    if (!f.default_.empty() && !accepts(f, f.default_.text))
      return fail(f.label + " 的默认值不合法");
    if (w.schedule && !f.optional && f.default_.empty()) {
      if (f.type == kFieldFile)
        return fail("「" + f.label + "」需要在启动时选择文件，无法用于无人值守的定时运行");
      return fail("请为定时运行预设「" + f.label + "」的默认值");
    }
  }
  for (std::size_t i = 0; i < w.nodes.size(); ++i) {
    const auto& kind = w.nodes[i].kind;
    if ((kind == kKindFillPlaywright || kind == kKindFillDesktop) && i != 0)
      return fail("浏览器填表须作为工作流的第一步");
    if (kind == kKindListDirectory && (i != 0 || w.trigger != kTriggerManual || w.schedule))
      return fail("列出所选目录须作为手动运行的第一步；目录由本机用户在启动时选择");
  }
  return ok();
}

Status validateNode(const Node& n) {
  const std::string& k = n.kind;
  if (k == kKindSendScheduledMail) {
    if (!isSingleMailAddress(n.recipient)) return fail("请填写单个邮箱地址");
  } else if (!n.recipient.empty()) {
    return fail("只有邮件步骤可以填写收件人");
  }
  if ((!n.url.empty() && k != kKindHTTPJSON && k != kKindPublicJSON) ||
      (!n.credential.empty() && k != kKindHTTPJSON && k != kKindModelJSON) ||
      (!n.prompt.empty() && k != kKindModelJSON))
    return fail("只有 HTTPS 请求步骤可以指定网址和凭证");
  if (k != kKindReadArxiv && (n.categories.has_value() || n.limit != 0))
    return fail("只有 arXiv 检索步骤可以指定学科分类和论文数量");

  if (oneOf(k, {kKindEnd, kKindBranch, kKindListDirectory, kKindListDownloads, kKindFillPlaywright,
                kKindFillDesktop, kKindSendScheduledMail})) {
    // nothing more
  } else if (k == kKindCode) {
    if (isBlank(n.code)) return fail("代码不能为空");
    TRY_STATUS(compileCheck(n.code));
  } else if (k == kKindHTTPJSON) {
    TRY_STATUS(CredentialOrigin(n.url));
    if (!validID(n.credential)) return fail("请引用有效的凭证 ID");
  } else if (k == kKindPublicJSON) {
    TRY_STATUS(CredentialOrigin(n.url));
  } else if (k == kKindModelJSON) {
    if (!validID(n.credential) || isBlank(n.prompt) || n.prompt.size() > 16000)
      return fail("模型步骤需要凭证标识与提示词（最多 16000 字节）");
  } else if (k == kKindReadArxiv) {
    TRY_STATUS(ValidateArxiv(n.categories.value_or(std::vector<std::string>{}), n.limit));
  } else if (k == kKindReadJSON || k == kKindWriteJSON) {
    if (!validFilename(n.path)) return fail("文件名无效，请使用工作目录中的单个文件名");
  } else if (k == kKindWriteMarkdown) {
    if (!asciiLower(n.path).ends_with(".md")) return fail("Markdown 报告请使用 .md 文件名");
    if (!validFilename(n.path)) return fail("文件名无效，请使用工作目录中的单个文件名");
  } else {
    return fail("未知节点类型 " + quoteQ(k));
  }

  if (!n.path.empty() && k != kKindReadJSON && k != kKindWriteJSON && k != kKindWriteMarkdown)
    return fail("此步骤不能指定文件");
  if (!n.code.empty() && k != kKindCode) return fail("此步骤不能指定代码");
  if (k == kKindBranch) {
    if (!n.next.empty() || n.whenTrue.empty() || n.whenFalse.empty())
      return fail("判断步骤需要真、假两个目标");
  } else {
    if (!n.whenTrue.empty() || !n.whenFalse.empty()) return fail("此步骤不能指定条件分支");
    if (k == kKindEnd) {
      if (!n.next.empty()) return fail("结束步骤不能有后续步骤");
    } else if (n.next.empty()) {
      return fail("缺少后续步骤");
    }
  }
  return ok();
}

namespace {

// Outgoing edges in their fixed order: none for end, whenTrue then whenFalse for branch, next
// for the rest.
void edgesOf(const Node& n, std::vector<const std::string*>& out) {
  out.clear();
  if (n.kind == kKindEnd) return;
  if (n.kind == kKindBranch) {
    out.push_back(&n.whenTrue);
    out.push_back(&n.whenFalse);
    return;
  }
  out.push_back(&n.next);
}

}  // namespace

Status Validate(const Workflow& w) {
  TRY_STATUS(validateInputs(w));
  if (w.schedule) TRY_STATUS(w.schedule->Validate());
  if (w.nodes.empty()) return fail("工作流至少需要一个步骤");

  const std::size_t count = w.nodes.size();
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Node& n = w.nodes[i];
    if (isBlank(n.id)) return fail("步骤缺少 ID");
    if (index.contains(n.id)) return fail("步骤 ID 重复：" + n.id);
    if (auto st = validateNode(n); !st) return fail(wrap("步骤 " + n.id + "：", st.error()));
    index.emplace(n.id, i);
  }

  // Resolve edges to step indexes and count incoming edges (each occurrence counts).
  std::vector<std::vector<std::size_t>> targets(count);
  std::vector<std::size_t> incoming(count, 0);
  std::vector<const std::string*> edges;
  for (std::size_t i = 0; i < count; ++i) {
    edgesOf(w.nodes[i], edges);
    for (const std::string* t : edges) {
      auto it = index.find(*t);
      if (it == index.end())
        return fail("步骤 " + w.nodes[i].id + " 引用了不存在的步骤 " + quoteQ(*t));
      targets[i].push_back(it->second);
      ++incoming[it->second];
    }
  }
  if (incoming[0] > 0) return fail("起始步骤不能有前置步骤");

  // A step joins the walk once all its incoming edges were walked; a step on a cycle or behind
  // an unreachable one never does.
  std::vector<std::size_t> order{0};
  order.reserve(count);
  for (std::size_t k = 0; k < order.size(); ++k)
    for (std::size_t t : targets[order[k]])
      if (--incoming[t] == 0) order.push_back(t);
  if (order.size() != count) return fail("流程包含循环或存在无法从起点到达的步骤");
  return ok();
}

TriggerNoteMap TriggerNotes(const Workflow& w) {
  TriggerNoteMap notes;
  const std::string manual(kTriggerManual), schedule(kStartSchedule), webhook(kTriggerWebhook);
  const std::string fillSchedule = "定时参数会保存在本机，供每次触发时使用。";
  std::set<std::string_view> seen;
  bool credential = false;
  for (const auto& n : w.nodes) {
    if (!n.credential.empty()) credential = true;
    if (!seen.insert(n.kind).second) continue;
    if (n.kind == kKindListDirectory) {
      const std::string note = "此步骤每次都需要在电脑上选择目录，只支持手动启动。";
      notes[schedule].push_back(note);
      notes[webhook].push_back(note);
    } else if (n.kind == kKindListDownloads) {
      const std::string note =
          "首次读取下载目录可能需要 macOS 授权，请在有人操作时先确认目录访问权限。";
      notes[schedule].push_back(note);
      notes[webhook].push_back(note);
    } else if (n.kind == kKindSendScheduledMail) {
      notes[manual].push_back(
          "可在运行选项里勾选本次发信，首次使用时可能需要允许 Tarnwheel 控制 Apple Mail。");
      notes[schedule].push_back(
          "首次定时发信前，请先配置本机 Mail 发件账号，并允许 Tarnwheel 控制 Mail。"
          "可在手动运行时勾选发信进行验证，这会发出真实邮件。");
      notes[webhook].push_back(
          "Webhook 运行会跳过 Apple Mail 发信步骤。若必须通过 Webhook "
          "寄信，此节点无法完成该需求。");
    } else if (n.kind == kKindFillPlaywright || n.kind == kKindFillDesktop) {
      const std::string note =
          n.kind == kKindFillPlaywright
              ? "目标标签页须已打开，Chrome 或 Edge "
                "的远程调试连接须可用。若浏览器要求重新授权，需要在本机确认。"
              : "目标标签页须已打开。macOS "
                "桌面须解锁，且已授予辅助功能和浏览器自动化权限。运行时会切换到目标窗口。";
      notes[manual].push_back(note);
      notes[schedule].push_back(note);
      notes[webhook].push_back(note);
      notes[schedule].push_back(fillSchedule);
    }
  }
  if (credential) {
    const std::string note =
        "启用前请在凭证管理中填写所需密钥并解锁工作区。本次启动期间可复用授权。";
    notes[schedule].push_back(note);
    notes[webhook].push_back(note);
  }
  return notes;
}

std::vector<std::string> Capabilities(const Workflow& w) {
  std::set<std::string> set;
  for (const auto& n : w.nodes) {
    const std::string& k = n.kind;
    if (k == kKindHTTPJSON) {
      if (auto origin = CredentialOrigin(n.url)) {
        set.insert("network:" + *origin);
        set.insert("credential:" + n.credential);
      }
    } else if (k == kKindPublicJSON) {
      if (auto origin = CredentialOrigin(n.url)) set.insert("network:" + *origin);
    } else if (k == kKindReadJSON) {
      set.insert("read:" + n.path);
    } else if (k == kKindWriteJSON || k == kKindWriteMarkdown) {
      set.insert("write:" + n.path);
    } else if (k == kKindModelJSON) {
      set.insert("model:" + n.credential);
    } else if (k == kKindReadArxiv) {
      set.insert("network:" + std::string(kArxivHost));
    } else if (k == kKindFillPlaywright || k == kKindFillDesktop) {
      set.insert("browser:" + k);
    } else if (k == kKindListDirectory) {
      set.insert("list:运行时选择的目录（仅当前层文件名和大小）");
    } else if (k == kKindListDownloads) {
      set.insert("list:~/Downloads");
    } else if (k == kKindSendScheduledMail) {
      set.insert("mail:" + n.recipient);
    }
  }
  return {set.begin(), set.end()};
}

}  // namespace tw::engine

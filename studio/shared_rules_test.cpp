// The scripts the build writes for the page and the settings window hold what
// the C++ tables hold. Node reads each as its reader does (the page's module
// imported as an ES module; the settings window's `.pragma library` script run
// as a plain script, its `var`s becoming names of its scope) and prints what
// it defines; that is compared with the tables.
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "recognition/audio.h"
#include "recognition/language_codes.h"
#include "store/setting_rules.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;

const std::string kGenerated = VOXLET_GENERATED_DIR;

// The JSON a Node module script prints.
Json printedByNode(const std::string& script) {
  const Ctx ctx = Context::withTimeout(Context::background(), 60s);
  auto run = runProcess(ctx, ProcessSpec({"node", "--input-type=module", "-e", script}));
  EXPECT_FALSE(run.err) << run.err.message() << "\n" << run.output;
  auto parsed = parseJson(run.output);
  EXPECT_TRUE(parsed.ok()) << run.output;
  return parsed.ok() ? parsed.value : Json();
}

Json words(std::string_view list) {
  Json out = Json::array();
  for (std::string_view w : fields(list)) out.push_back(std::string(w));
  return out;
}

std::string kindName(SettingKind kind) {
  switch (kind) {
    case SettingKind::Choice: return "choice";
    case SettingKind::OnOff: return "onOff";
    case SettingKind::Language: return "language";
    case SettingKind::Style: return "style";
  }
  return "?";
}

// Everything the C++ tables say, as the scripts name it.
Json tables() {
  Json settings = Json::object();
  for (const SettingRule& rule : kSettingRules) {
    Json r = Json::object();
    r["kind"] = kindName(rule.kind);
    r["values"] = words(rule.values);
    r["needsPack"] = words(rule.needsPack);
    r["studio"] = rule.studio;
    settings[std::string(rule.name)] = std::move(r);
  }
  Json all = Json::object();
  all["kMinClipBytes"] = kMinClipBytes;
  all["kEnglishLanguages"] = words(kEnglishLanguages);
  all["kLanguageCodes"] = words(kLanguageCodes);
  all["kMaxStyleChars"] = kMaxStyleChars;
  all["kSettings"] = std::move(settings);
  return all;
}

// Each name of `want` with the same value (settings in the table's order),
// and no other name.
void expectSame(const Json& got, const Json& want) {
  ASSERT_TRUE(got.is_object());
  for (const auto& [name, value] : want.items()) {
    ASSERT_TRUE(got.contains(name)) << name;
    EXPECT_EQ(got[name], value) << name;
  }
  EXPECT_EQ(got.size(), want.size()) << got.dump();
}

TEST(SharedRules, ThePageModuleHoldsTheTables) {
  const Json got = printedByNode("const m = await import(" + dumpJson(Json("file://" + kGenerated +
                                 "/studio/page/shared.js")) + ");\nconsole.log(JSON.stringify({...m}));");
  expectSame(got, tables());
}

TEST(SharedRules, TheSettingsWindowScriptHoldsTheTables) {
  const Json got = printedByNode(
      "import fs from 'node:fs';\nimport vm from 'node:vm';\n"
      "const text = fs.readFileSync(" + dumpJson(Json(kGenerated + "/ui/Shared.js")) + ", 'utf8');\n"
      "if (!text.startsWith('.pragma library\\n')) throw new Error('no .pragma library line');\n"
      "const scope = {};\nvm.runInNewContext(text.slice(text.indexOf('\\n')), scope);\n"
      "console.log(JSON.stringify(scope));");
  expectSame(got, tables());
}

}  // namespace
}  // namespace voxlet

// The lists made from the kind table (the expression heads, the help text) and the documentation
// of every kind in it: a kind the README or the manual page leaves out fails here.
#include "watcher/triggers/triggerKinds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/tempDir.hpp"

namespace trevlin::watcher::triggers {
namespace {

TEST(TriggerKinds, HeadsAndHelpTextListEveryKindAsItIsWritten) {
    const std::vector<std::string> heads = TriggerExpressionHeads();
    const std::string text = TriggerKindsText();
    for (const TriggerKind& kind : TriggerKinds()) {
        SCOPED_TRACE(std::string(kind.Name));
        const std::string name(kind.Name);
        const std::vector<std::string> own = kind.Compares
                                                 ? std::vector<std::string>{name + ">", name + "<"}
                                                 : std::vector<std::string>{name + "="};
        std::string line = " ";
        for (const std::string& head : own) {
            EXPECT_EQ(std::count(heads.begin(), heads.end(), head), 1) << head;
            // Each head is the start of an expression that parses.
            EXPECT_TRUE(FindTriggerKind(head.substr(0, head.size() - 1)) != nullptr);
            line += " " + head;
        }
        EXPECT_NE(text.find("\n" + line), std::string::npos) << text;
    }
}

// The README lists each kind as `name>...`, `name<...` or `name=...`; the manual has a tagged
// paragraph for each, ".BI name>" (or "=").
TEST(TriggerKinds, EveryKindIsDocumentedInTheReadmeAndTheManual) {
    const std::string readme = test::ReadFile(std::string(TREVLIN_SOURCE_DIR) + "/README.md");
    const std::string manual =
        test::ReadFile(std::string(TREVLIN_SOURCE_DIR) + "/doc/trevlin.1.in");
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(manual.empty());
    for (const TriggerKind& kind : TriggerKinds()) {
        SCOPED_TRACE(std::string(kind.Name));
        const std::string name(kind.Name);
        const std::string head = name + (kind.Compares ? ">" : "=");
        EXPECT_NE(readme.find("`" + head), std::string::npos) << "README.md lacks `" << head;
        EXPECT_NE(manual.find("\n.BI " + head), std::string::npos)
            << "doc/trevlin.1.in lacks .BI " << head;
    }
}

}  // namespace
}  // namespace trevlin::watcher::triggers

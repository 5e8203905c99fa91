// The image filter over real documents: every image that is not a staged file becomes the
// plain text of its description; staged images, links and everything else stay byte for byte.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "services/export/image_filter.hpp"

namespace {

using namespace tavvel_lib::services::pdf_export;
namespace md = tavvel_lib::markdown;

// The entries are destinations as the parser returns them, not as Markdown spells them. The second
// is matched by the row that writes the backslash doubled and the ampersand as `&amp;`: both are
// decoded before the lookup.
const std::set<std::string, std::less<>> kAllowed = {"/tmp/tavvel-export-Ab12Cd/k.png",
                                                     "/tmp/a b/\\&.png"};

TEST(ImageFilter, Documents) {
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"web image with emphasis and code",
         "See ![a *b* `c d` __e__](https://x.test/y.png) now.\n", "See a b c d e now.\n"},
        {"data URL", "![pic](data:image/png;base64,iVBORw0KGgo=)", "pic"},
        {"local file not staged", "# Head ![l](/etc/hosts)\n", "# Head l\n"},
        {"relative path", "![r](images/r.png \"title\")", "r"},
        {"staged image kept", "A ![k](</tmp/tavvel-export-Ab12Cd/k.png>) b",
         "A ![k](</tmp/tavvel-export-Ab12Cd/k.png>) b"},
        {"staged bare destination kept", "![k](/tmp/tavvel-export-Ab12Cd/k.png)",
         "![k](/tmp/tavvel-export-Ab12Cd/k.png)"},
        {"destination read back with its escapes", "![e](</tmp/a b/\\\\&amp;.png>)",
         "![e](</tmp/a b/\\\\&amp;.png>)"},
        {"links untouched", "[link](https://x.test) <https://auto.test> [ref][r]\n\n[r]: /x\n",
         "[link](https://x.test) <https://auto.test> [ref][r]\n\n[r]: /x\n"},
        {"image inside a link", "[![pic](https://x.test/p.png)](https://y.test)",
         "[pic](https://y.test)"},
        {"nested image goes with its parent",
         "![out ![in](/tmp/tavvel-export-Ab12Cd/k.png) tail](https://x.test)", "out in tail"},
        {"nested image stays with a kept parent",
         "![k ![w](https://x.test)](/tmp/tavvel-export-Ab12Cd/k.png)",
         "![k ![w](https://x.test)](/tmp/tavvel-export-Ab12Cd/k.png)"},
        {"in a paragraph the table extension splits off",
         "one\ntwo ![w](http://w)\nx | y\n|---|---|\n", "one\ntwo w\nx | y\n|---|---|\n"},
        {"a description over three lines of an indented heading (found by the fuzzer)",
         "# Ti'le $xe) [![p](q)](rine\n owt![a *b* @c`](http\x08://x/y.png) and !line $x\n"
         "lin](d) | e |q)](rine\n owt![a *b* @c`](http\x08://x/y.png) and !line\nTitle\n===\n",
         "# Ti'le $xe) [p](rine\n owta b \\@c\\]\\(http\x08\\:\\/\\/x\\/y\\.png\\) and "
         "\\!line \\$x lin\\]\\(d\\) \\| e \\|q\\)\\]\\(rine owt\\!\\[a \\*b\\* \\@c and "
         "!line\nTitle\n===\n"},
        {"reference image", "![alt][r]\n\n[r]: https://x.test/y.png\n",
         "alt\n\n[r]: https://x.test/y.png\n"},
        {"in a table, a list and a quote",
         "| a | b |\n|---|---|\n| ![c](http://c) | d |\n\n- ![e](http://e)\n\n> ![f](http://f)\n",
         "| a | b |\n|---|---|\n| c | d |\n\n- e\n\n> f\n"},
        {"in a footnote", "x[^1]\n\n[^1]: ![n](http://n)\n", "x[^1]\n\n[^1]: n\n"},
        {"code keeps its text", "`![x](http://a)`\n\n```\n![y](http://b)\n```\n",
         "`![x](http://a)`\n\n```\n![y](http://b)\n```\n"},
        {"front matter is read as Markdown", "---\ntitle: ![x](http://a)\n---\n",
         "---\ntitle: x\n---\n"},
        {"escapes and smart quotes decoded", "![a\\*b don't](http://x)", "a\\*b don\u2019t"},
        {"inline HTML adds nothing", "![a <b>x</b>](http://x)", "a x"},
        {"a reference with a title stays foreign", "![t](export-image:aaaaaaaaaaaaaaaa \"t\")",
         "t"},
        {"a description that spells an image",
         "![\\!\\[x\\](/etc/hosts) &lt;img src=x&gt; &amp;lt;](http://y)",
         "\\!\\[x\\]\\(\\/etc\\/hosts\\) \\<img src\\=x\\> \\&lt\\;"},
        {"a description that spells a heading", "![\\# x {#id}](http://y)\n",
         "\\# x \\{\\#id\\}\n"},
        {"empty description", "a![](http://x)b", "ab"},
        {"crlf", "one\r\n![w](http://w)\r\ntwo\r\n", "one\r\nw\r\ntwo\r\n"},
        {"no image", "Plain *text* with [a link](x).", "Plain *text* with [a link](x)."},
        {"two images on one line", "![a](http://a) and ![b](http://b)", "a and b"},
    };
    for (const Row& row : rows) {
        // An error ends the test, as there is no text to read again. A wrong text is only
        // recorded, so the second reading below still runs on it.
        auto got = filter_images(row.in, kAllowed);
        ASSERT_TRUE(got) << row.name << ": " << got.error().message();
        EXPECT_EQ(*got, row.out) << row.name;
        // Read again, the result draws only images of the staged files.
        auto doc = md::Document::parse(*got, export_parse_options());
        ASSERT_TRUE(doc);
        // This second check does not rely on the expected texts: it parses the result with the
        // export's own options and looks at the images that are really there.
        md::Walker walker(*doc);
        md::Event e;
        int depth = 0;  // an image's description is drawn as text, images in it too
        while (walker.next(e)) {
            if (e.node.kind() != md::NodeKind::Image) continue;
            if (e.type == md::EventType::Start && depth++ == 0) {
                EXPECT_TRUE(kAllowed.contains(std::string(e.node.url()))) << row.name;
            } else if (e.type == md::EventType::End) {
                --depth;
            }
        }
    }
}

TEST(ImageFilter, WithoutImagesEveryImageGoes) {
    // The first path is the one the table above keeps. With an empty set it is replaced by its
    // description like the web image, so it is the set that decides and not the look of the path.
    auto got = filter_images("![k](/tmp/tavvel-export-Ab12Cd/k.png) and ![w](http://w)", {});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "k and w");
}

// Input that cannot be handled must give an error, not the unfiltered text, because a caller could
// otherwise pass on an image that was meant to go. The byte 0xff occurs in no UTF-8 text.
TEST(ImageFilter, RefusedRatherThanPassedOn) {
    // Not UTF-8.
    EXPECT_FALSE(filter_images("bad \xff ![w](http://w)", kAllowed));
    // The same paragraph without an image to remove is kept as it is.
    const std::string kept = "one\ntwo ![k](/tmp/tavvel-export-Ab12Cd/k.png)\nx | y\n|---|---|\n";
    auto plain = filter_images(kept, kAllowed);
    ASSERT_TRUE(plain) << plain.error().message();
    // Byte equality shows that the text is not rewritten when there is nothing to remove, even
    // where the table takes its header from the paragraph's last line.
    EXPECT_EQ(*plain, kept);
}

}  // namespace

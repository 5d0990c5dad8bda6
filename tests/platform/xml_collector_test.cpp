#include <gtest/gtest.h>

#include <string>

#include "platform/xml/collector.hpp"

namespace {

using platform::xml::EventKind;

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// One letter per event kind and its data: "S:a" start, "E:a" end, "M:a" empty, "T:x" text,
// "C:x" CDATA, "K:x" comment, "D" declaration, "P:x" instruction, "Y:x" doctype, "$" end.
std::string shown(const platform::xml::Collected& c) {
    std::string out;
    for (const auto& e : c.events) {
        if (!out.empty())
            out += ' ';
        switch (e.kind) {
            case EventKind::start:
                out += "S:" + e.data;
                break;
            case EventKind::end:
                out += "E:" + e.data;
                break;
            case EventKind::empty:
                out += "M:" + e.data;
                break;
            case EventKind::text:
                out += "T:" + e.data;
                break;
            case EventKind::cdata:
                out += "C:" + e.data;
                break;
            case EventKind::comment:
                out += "K:" + e.data;
                break;
            case EventKind::declaration:
                out += "D";
                break;
            case EventKind::processing_instruction:
                out += "P:" + e.data;
                break;
            case EventKind::doctype:
                out += "Y:" + e.data;
                break;
            case EventKind::end_of_document:
                out += "$";
                break;
        }
    }
    if (c.error)
        out += " !";
    return out;
}

TEST(XmlCollector, EventsOfWellFormedAndBrokenDocuments) {
    struct Case {
        std::string xml;
        std::string events;
    };
    const Case cases[] = {
        {"<?xml version=\"1.0\"?>\n<a:b x=\"1\">\n  hi &amp; &#x41;\n</a:b>",
         "D S:a:b T:hi & A E:a:b $"},
        // An empty-element tag is one event: no start tag that text could follow.
        {"<r><a/>x<b></b></r>", "S:r M:a T:x S:b E:b E:r $"},
        {"<r>  \r\n\t </r>", "S:r E:r $"},
        {"<r><!-- note --><![CDATA[<raw>]]>t<?pi data?></r>",
         "S:r K: note  C:<raw> T:t P:pi E:r $"},
        // Reading ends at a document type: nothing it declares is ever used.
        {"<!DOCTYPE r><r/>", "Y:r !"},
        {"<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"boom\">]><r>&e;</r>", "D Y:r !"},
        {"<r>a<!--c-->b</r>", "S:r T:a K:c T:b E:r $"},
        // Cut off or malformed: what came before stays; text closed by markup counts as read.
        {"<r><x>one</x><y>tw", "S:r S:x T:one E:x S:y !"},
        {"<r><x>one</x", "S:r S:x T:one !"},
        {"<r><x>one</y></r>", "S:r S:x T:one !"},
        {"<r>&undefined;</r>", "S:r !"},
        {"not xml", " !"},
        {"", " !"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(platform::xml::collect(c.xml)), c.events) << c.xml;
}

// A few hundred bytes that declare entities expanding to 7 MiB, in the markup of a reply.
std::string entity_bomb(const std::string& element) {
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY a \"" + std::string(64, 'x') +
           "\">\n<!ENTITY b \"" + repeat("&a;", 16) + "\">\n<!ENTITY c \"" + repeat("&b;", 16) +
           "\">\n<!ENTITY d \"" + repeat("&c;", 16) + "\">\n<!ENTITY e \"" + repeat("&d;", 28) +
           "\">\n]>\n<r><" + element + ">&e;</" + element + "></r>";
}

TEST(XmlCollector, RefusesEveryDocumentTypeAndExpandsNoEntity) {
    const std::string bomb = entity_bomb("Manufacturer");
    ASSERT_LT(bomb.size(), 700u);
    const std::string cases[] = {
        bomb,
        "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><r>&e;</r>",
        "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/dtd\"><r>&e;</r>",
        "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY q 'x'>\"> %p;]><r>&q;</r>",
        "<!DOCTYPE r [<!ATTLIST r a CDATA \"default\">]><r/>",
    };
    for (const auto& xml : cases) {
        const auto c = platform::xml::collect(xml);
        ASSERT_TRUE(c.error) << xml;
        EXPECT_EQ(*c.error, "a DOCTYPE is not accepted") << xml;
        ASSERT_FALSE(c.events.empty()) << xml;
        EXPECT_EQ(c.events.back().kind, EventKind::doctype) << xml;
        for (const auto& e : c.events)
            EXPECT_NE(e.kind, EventKind::text) << e.data.substr(0, 40);
    }
}

TEST(XmlCollector, BoundsWhatOneDocumentKeeps) {
    const platform::xml::Limits small{.max_events = 10, .max_data = 100, .max_total = 250};
    struct Case {
        std::string xml;
        std::string error;
        std::size_t events;  // kept before the stop
    };
    const std::string hundred(100, 'y');
    const Case cases[] = {
        {"<r>" + repeat("<a/>", 100) + "</r>", "more than 10 XML events", 10},
        {"<r><a>" + hundred + "</a></r>", "", 6},
        {"<r><a>" + hundred + "z</a></r>", "an XML text longer than 100 bytes", 2},
        // Character references and CDATA count as what they add, not as what they took.
        {"<r><a>" + repeat("&#x41;", 101) + "</a></r>", "an XML text longer than 100 bytes", 2},
        {"<r><![CDATA[" + hundred + "z]]></r>", "an XML text longer than 100 bytes", 2},
        {"<r><!--" + hundred + "z--></r>", "an XML text longer than 100 bytes", 1},
        {"<r><a>" + hundred + "</a><b>" + hundred + "</b><c>" + hundred + "</c></r>",
         "more than 250 bytes of XML text", 8},
    };
    for (const auto& c : cases) {
        const auto got = platform::xml::collect(c.xml, small);
        EXPECT_EQ(got.error.value_or(""), c.error) << c.xml.substr(0, 60);
        EXPECT_EQ(got.events.size(), c.events) << c.xml.substr(0, 60);
        std::size_t total = 0;
        for (const auto& e : got.events) {
            EXPECT_LE(e.data.size(), small.max_data);
            total += e.data.size();
        }
        EXPECT_LE(total, small.max_total);
    }

    // The defaults keep a real reply whole and stop a hostile one well under 1 MiB.
    const auto big = platform::xml::collect(
        "<r>" + repeat("<a>" + std::string(16000, 'q') + "</a>", 40) + "</r>");
    ASSERT_TRUE(big.error);
    EXPECT_EQ(*big.error, "more than 262144 bytes of XML text");
}

TEST(XmlCollector, LocalNameIsAfterTheLastColon) {
    EXPECT_EQ(platform::xml::local_name("d:XAddrs"), "XAddrs");
    EXPECT_EQ(platform::xml::local_name("a:b:XAddrs"), "XAddrs");
    EXPECT_EQ(platform::xml::local_name("XAddrs"), "XAddrs");
    EXPECT_EQ(platform::xml::local_name("x:"), "");
}

}  // namespace

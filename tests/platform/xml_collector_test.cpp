#include <gtest/gtest.h>

#include <string>

#include "platform/xml/collector.hpp"

namespace {

using platform::xml::EventKind;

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
        {"<!DOCTYPE r><r/>", "Y:r M:r $"},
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

TEST(XmlCollector, BoundsTheEventsItKeepsAndFetchesNoEntity) {
    std::string many = "<r>";
    for (int i = 0; i < 100; ++i)
        many += "<a/>";
    many += "</r>";
    const auto c = platform::xml::collect(many, 10);
    EXPECT_EQ(c.events.size(), 10u);
    ASSERT_TRUE(c.error);
    EXPECT_EQ(*c.error, "more than 10 XML events");

    const auto ext = platform::xml::collect(
        "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><r>&e;</r>");
    for (const auto& e : ext.events)
        EXPECT_NE(e.kind, EventKind::text) << e.data;
}

TEST(XmlCollector, LocalNameIsAfterTheLastColon) {
    EXPECT_EQ(platform::xml::local_name("d:XAddrs"), "XAddrs");
    EXPECT_EQ(platform::xml::local_name("a:b:XAddrs"), "XAddrs");
    EXPECT_EQ(platform::xml::local_name("XAddrs"), "XAddrs");
    EXPECT_EQ(platform::xml::local_name("x:"), "");
}

}  // namespace

#include <gtest/gtest.h>

#include "core/models/docker.hpp"

namespace {

using namespace qelvor_core::models::docker;

TEST(DockerPayload, Reads) {
    DockerPayload two;
    two.image = "nginx";
    two.container = "web";
    DockerPayload full{"nginx", "web", "1.25", "web2",  {"80:80", "443:443"}, {"A=1"}, {"/d:/d"},
                       "100",   "/p",  "all",  "always"};
    DockerPayload empty_opts;
    empty_opts.tail = "";
    empty_opts.gpus = "";
    struct Case {
        const char* text;
        DockerPayload payload;
    };
    const Case cases[] = {
        {"{}", DockerPayload{}},
        {" [] ", DockerPayload{}},
        {R"(["nginx", "web"])", two},
        {R"({"id": "req-1", "container": "web", "extra": {"a": [1, {"b": null}]}, "image": "nginx"})",
         two},
        {R"({"restart": "always", "gpus": "all", "path": "/p", "tail": "100", "volumes": ["/d:/d"],
             "env": ["A=1"], "ports": ["80:80", "443:443"], "name": "web2", "tag": "1.25",
             "container": "web", "image": "nginx"})",
         full},
        {R"(["nginx", "web", "1.25", "web2", ["80:80", "443:443"], ["A=1"], ["/d:/d"], "100", "/p",
             "all", "always"])",
         full},
        {R"({"tail": null, "gpus": null, "restart": null})", DockerPayload{}},
        {R"({"tail": "", "gpus": ""})", empty_opts},
        {R"({"image": "caf\u00e9\n"})", DockerPayload{"caf\xc3\xa9\n"}},
    };
    for (const auto& c : cases) {
        auto r = read_docker_payload(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().display();
        EXPECT_EQ(*r, c.payload) << c.text;
    }
}

TEST(DockerPayload, Rejects) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"tail": 100})", "invalid type: integer `100`, expected a string at line 1 column 12"},
        {R"({"ports": "80:80"})",
         "invalid type: string \"80:80\", expected a sequence at line 1 column 17"},
        {R"({"ports": ["80:80", 80]})",
         "invalid type: integer `80`, expected a string at line 1 column 22"},
        {R"({"container": null})", "invalid type: null, expected a string at line 1 column 18"},
        {R"({"image": "a", "image": "b"})", "duplicate field `image` at line 1 column 22"},
        {R"(["", "", "", "", [], [], [], null, "", null, null, null])",
         "trailing characters at line 1 column 52"},
        {R"("container_ls")",
         "invalid type: string, expected struct DockerPayload at line 1 column "
         "14"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {R"({"image": "x")", "EOF while parsing an object at line 1 column 13"},
    };
    for (const auto& c : cases) {
        auto r = read_docker_payload(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
}

}  // namespace

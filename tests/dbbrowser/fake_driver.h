// A driver of canned answers, for what no server here can answer (SQL Server's catalogue): each
// statement gets the rows of the first canned answer whose text it contains, and is recorded
// with its bound values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbbrowser/sql.h"

namespace vesk::test {

struct FakeValue {
    enum Kind { null, text, integer, boolean } kind = null;
    std::string s;
    int64_t i = 0;
    FakeValue() = default;
    FakeValue(const char* t) : kind(text), s(t) {}
    FakeValue(int64_t n) : kind(integer), i(n) {}
    FakeValue(int n) : kind(integer), i(n) {}
    FakeValue(bool b) : kind(boolean), i(b) {}
    FakeValue(std::nullptr_t) {}
};

struct FakeAnswer {
    std::string contains;
    std::vector<std::string> columns;
    std::vector<std::vector<FakeValue>> rows;
    int64_t affected = -1;
};

struct FakeCall {
    std::string sql;
    sqlParams params;
};

struct FakeServer {
    std::vector<FakeAnswer> answers;
    std::vector<FakeCall> calls;
};

// A pool whose connections answer from server (which must outlive it).
std::shared_ptr<sqlDB> openFake(FakeServer& server);

} // namespace vesk::test

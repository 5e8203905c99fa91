#pragma once
// A record described once: each field's column (empty when the record has no such column)
// and JSON key (empty when the JSON form leaves it out), next to its member. The column
// list, the row reader and the JSON writer are all made from that one table, so the four
// can never disagree.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "database/sqlite.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::database::records {

template <class R, class M>
struct Field {
    std::string_view column;
    std::string_view key;
    M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view column, std::string_view key, M R::*member) {
    return {column, key, member};
}

// Specialised per record with `static constexpr auto list = std::make_tuple(field(...), ...)`.
template <class R>
struct Fields;

// The tags column's JSON text as a list; nullopt for NULL or anything but an array of
// strings.
std::optional<std::vector<std::string>> parse_tags(const std::optional<std::string>& text);

template <class M>
Status read_column(const Row& row, int index, M& out) {
    out = TRY(row.get<M>(index));
    return ok();
}
// Tags live as JSON text: anything unreadable is no tags, never a failed read.
inline Status read_column(const Row& row, int index, std::optional<std::vector<std::string>>& out) {
    out.reset();
    if (row.type(index) == ColumnType::Text) out = parse_tags(TRY(row.get<std::string>(index)));
    return ok();
}

template <class M>
Json json_value(const M& v) {
    return Json(v);
}
inline Json json_value(const float& v) { return util::json::f32(v); }
template <class M>
Json json_value(const std::optional<M>& v) {
    return v ? json_value(*v) : Json(nullptr);
}

// "a, b, c": the columns in table order, for the SELECT that feeds read_row.
template <class R>
const std::string& column_list() {
    static const std::string list = [] {
        std::string out;
        std::apply(
            [&](const auto&... f) {
                ((f.column.empty() ? void() : void((out += out.empty() ? "" : ", ") += f.column)),
                 ...);
            },
            Fields<R>::list);
        return out;
    }();
    return list;
}

// A record from a row selected with column_list<R>(): every column must have its field's
// type, or the read fails with the column-type error.
template <class R>
Result<R> read_row(const Row& row) {
    R out;
    int index = 0;
    Status st = ok();
    std::apply(
        [&](const auto&... f) {
            ((st && !f.column.empty() ? void(st = read_column(row, index++, out.*(f.member)))
                                      : void()),
             ...);
        },
        Fields<R>::list);
    if (!st) return fail(st.error());
    return out;
}

// The JSON form: an object with the keys in table order.
template <class R>
void write_json(Json& j, const R& value) {
    j = Json::object();
    std::apply(
        [&](const auto&... f) {
            ((f.key.empty() ? void() : void(j[std::string(f.key)] = json_value(value.*(f.member)))),
             ...);
        },
        Fields<R>::list);
}

}  // namespace tavvel_lib::database::records

// Early-return helpers for std::expected (g++ 12 has no and_then/transform). Both work for
// any error type convertible to the enclosing function's error type.
#pragma once

#include <expected>
#include <utility>

#define TESSEL_CONCAT_INNER(a, b) a##b
#define TESSEL_CONCAT(a, b) TESSEL_CONCAT_INNER(a, b)

// Evaluates `expr` (a std::expected) and returns its error from the enclosing function.
#define TESSEL_TRY(expr)                                                   \
    do {                                                                   \
        if (auto tessel_try_result_ = (expr); !tessel_try_result_)         \
            return std::unexpected(std::move(tessel_try_result_).error()); \
    } while (false)

// Declares `decl` (for example `auto value`) from the value of `expr`, or returns its error.
#define TESSEL_TRY_ASSIGN(decl, expr) \
    TESSEL_TRY_ASSIGN_IMPL(TESSEL_CONCAT(tessel_try_tmp_, __LINE__), decl, expr)
#define TESSEL_TRY_ASSIGN_IMPL(tmp, decl, expr)               \
    auto tmp = (expr);                                        \
    if (!tmp) return std::unexpected(std::move(tmp).error()); \
    decl = std::move(*tmp)

#pragma once
// The common body of a typed error or outcome record: one of several small kind
// structs, held in a std::variant. `Kinds` declares the kind structs and
// `using Variant = std::variant<...>` of them; the record derives from
// ErrorVariant<Kinds>, so its kinds stay reachable as Record::Kind, and adds
// `using ErrorVariant::ErrorVariant;` and what is its own (describe() and such).

#include <type_traits>
#include <utility>
#include <variant>

namespace brenvo {

template <typename Kinds>
struct ErrorVariant : Kinds {
    using Variant = typename Kinds::Variant;

    ErrorVariant() = default;
    template <typename T, typename = std::enable_if_t<std::is_constructible_v<Variant, T>>>
    ErrorVariant(T v) : value(std::move(v)) {}  // NOLINT: each kind converts implicitly

    template <typename T>
    const T* get() const noexcept { return std::get_if<T>(&value); }
    template <typename T>
    bool holds() const noexcept { return std::holds_alternative<T>(value); }

    // Kinds holds no data and has no ==, so only the value is compared.
    friend bool operator==(const ErrorVariant& a, const ErrorVariant& b) { return a.value == b.value; }

    Variant value;
};

}  // namespace brenvo

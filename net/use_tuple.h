#pragma once
// The completion token of every awaited operation: errors come back as values
// in a tuple, never as exceptions.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {

inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace net

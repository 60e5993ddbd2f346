// The one translation unit that compiles Asio and Beast, so the others only
// instantiate what they use.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

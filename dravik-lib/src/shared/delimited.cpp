// Error texts shared by the framed streams.
#include "dravik_lib/shared/delimited.hpp"

#include <boost/asio/ssl/error.hpp>

namespace dravik_lib::shared {

std::string stream_error_text(const boost::system::error_code& ec) {
  return zelvane_core::error::IoError::from_code(ec).text();
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}

}  // namespace dravik_lib::shared

// dpid2key: prints the product key of the running Windows as one line.
//
// The key, or an empty line when there is none, goes to standard output.
// Without a key, standard error says why and the exit status is 1.
// First, so that wprintf is the runtime's own (see platform_api.h).
#include "platform_api.h"

#include <cstdio>

#include "no_key_reason.h"
#include "product_id_value.h"

int wmain(int, WideChar**, WideChar**) {
  const ProductIdValue value(HKEY_LOCAL_MACHINE);
  const WideBuffer key = value.ProductKey();
  wprintf(WIDE("%s\n"), key.Storage() != nullptr ? key.Storage() : WIDE(""));
  if (key.Storage() != nullptr) return 0;

  const NoKeyReason reason = DescribeNoKey(value);
  WideChar wideReason[sizeof reason.text];
  for (std::size_t i = 0; i < sizeof reason.text; ++i) wideReason[i] = static_cast<WideChar>(reason.text[i]);
  fwprintf(stderr, WIDE("dpid2key: no product key: %s\n"), wideReason);
  return 1;
}

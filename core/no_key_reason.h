// Why a product id value gave no key, in a few words for the user.
#ifndef DPID2KEY_NO_KEY_REASON_H
#define DPID2KEY_NO_KEY_REASON_H

#include "product_id_value.h"

struct NoKeyReason {
  char text[96];  // ASCII, zero-terminated
};

// Tells, from what the read and the decoding left in `value`, why
// ProductKey() gives no key: a registry call's error code (with its meaning
// for the codes a user meets: 2, a missing key or value; 5, access denied), a
// value that is not binary, an empty value, no memory, a value too short for
// its layout, or one that holds no product id. Meant for a value whose
// ProductKey() came back empty.
NoKeyReason DescribeNoKey(const ProductIdValue& value) noexcept;

#endif

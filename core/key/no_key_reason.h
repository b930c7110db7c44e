// Why a product id value gave no key, in a few words for the user.
#ifndef DPID2KEY_NO_KEY_REASON_H
#define DPID2KEY_NO_KEY_REASON_H

#include "base/text_writer.h"
#include "key/product_id_value.h"

// Writes why `extraction`, made from `value`, holds no key: for a failed
// read, what value.outcome says (a missing key or value, "the registry has
// no value DigitalProductId", as Windows' registry and a hive alike; for
// the other registry codes a user meets, what failed, and for any other the
// code itself; a value that is not binary, an empty value, or no memory);
// else a value too short for its layout, one that holds no product id, a
// blank key, or no memory. Writes nothing for an extraction that holds a
// key.
void DescribeNoKey(const ProductIdValue& value, const KeyExtraction& extraction, TextWriter& out) noexcept;

#endif

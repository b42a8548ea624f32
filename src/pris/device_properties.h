// The property adapters: one get and one set per property the service serves,
// each a module call with the conversion between the module's value and the PRP
// property value. A get writes the value only on success.
#pragma once

#include "kavri/platmod.h"
#include "prp/prp_types.h"

typedef prp_error_enum_t (*prp_property_get_t)(platmod_t* module, platmod_device_handle_t device,
                                               prp_property_union_t* value);
typedef prp_error_enum_t (*prp_property_set_t)(platmod_t* module, platmod_device_handle_t device,
                                               const prp_property_union_t* value);

struct prp_property_adapter_t {
    prp_property_enum_t property;
    prp_property_get_t get;  // NULL: not readable through the module
    prp_property_set_t set;  // NULL: not writable
};

// The adapter row of a property, or NULL when it has none.
const prp_property_adapter_t* prp_property_adapter(prp_property_enum_t property);
// Every row, for tests.
const prp_property_adapter_t* prp_property_adapters(size_t* count);

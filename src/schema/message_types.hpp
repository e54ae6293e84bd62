// Schemas of the envelopes' payloads on the other side of the request: the events each
// side sends, the job messages, and the reply enumeration with its records.
#pragma once

#include "schema/generator.hpp"

namespace solvane::schema {

// Root types: the client-sent and service-sent events.
SchemaType cse_type();
SchemaType sse_type();

// The reply enumeration; the reply root refers to it from its "Ok" entry.
SchemaType response_type();
// The reply root's type: a `Response` or the service's error text.
SchemaType response_result_type();

// A few types the tests place on their own.
SchemaType stage_type();
SchemaType unit_result_type();
SchemaType generate_response_type();

}  // namespace solvane::schema

// Schemas of the request enumeration and every request-side record it reaches.
#pragma once

#include "schema/generator.hpp"

namespace solvane::schema {

// The root type of the request roots; never referenced, so it has no definition.
SchemaType request_type();

// Turn records, which replies carry too.
SchemaType turn_type();
SchemaType turn_content_fragment_type();
SchemaType tokenized_turn_type();

// A few request types the tests place on their own.
SchemaType spawn_type();
SchemaType train_request_type();
SchemaType loss_arg_type();
SchemaType turn_weight_enum_type();
SchemaType recipe_chat_request_type();
SchemaType recipe_tokenized_chat_request_type();
SchemaType serialize_string_thread_request_type();
SchemaType thread_with_tools_request_type();
SchemaType spawned_models_request_type();

}  // namespace solvane::schema

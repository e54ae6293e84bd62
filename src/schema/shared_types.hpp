// Schemas of the shared service records that protocol messages embed: generation
// settings and results, job stages and evaluation results, the user record of the
// session's first event.
#pragma once

#include "schema/generator.hpp"
#include "schema/schema_value.hpp"

namespace solvane::schema {

SchemaType finish_reason_type();
SchemaType usage_type();
SchemaType timings_type();
SchemaType generate_parameters_type();
SchemaType generate_request_type();
SchemaType init_message_type();
SchemaType user_info_type();
SchemaType job_stage_info_type();
SchemaType training_job_stage_type();
SchemaType eval_job_stage_type();
SchemaType batch_inference_job_stage_type();
SchemaType eval_result_type();
SchemaType acceptance_result_type();
SchemaType comparison_result_type();

// The default generation settings in the structure of their JSON form (the six sent
// fields), as the "default" of a request's "create_params".
SchemaValue default_generate_parameters_value();

}  // namespace solvane::schema

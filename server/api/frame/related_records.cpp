/*
 * Sets up the codecs for the cast and related-title routes' records.
 */
#include "api/frame/related_records.h"

#include "api/frame/codec.h"

VC_API_INPUT(vc::api::PersonInput)
VC_API_INPUT(vc::api::RelatedInput)
VC_API_OUTPUT(vc::api::PersonDetail)
VC_API_OUTPUT(vc::api::RelatedRows)

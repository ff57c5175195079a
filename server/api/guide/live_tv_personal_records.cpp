/*
 * Instantiates the request reading and answer writing for the viewer's live TV records in this one
 * place.
 */
#include "api/guide/live_tv_personal_records.h"

#include "api/frame/codec.h"

VC_API_INPUT(vc::api::LiveTVFavouriteInput)
VC_API_INPUT(vc::api::LiveTVSearchInput)
VC_API_INPUT(vc::api::LiveTVRemindInput)
VC_API_INPUT(vc::api::LiveTVReminderIDInput)
VC_API_OUTPUT(vc::api::LiveTVSearchOutput)
VC_API_OUTPUT(vc::api::LiveTVReminders)
VC_API_OUTPUT(vc::api::LiveTVReminder)

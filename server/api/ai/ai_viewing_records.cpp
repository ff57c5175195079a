/*
 * Names the records the API codec reads and writes for library questions, show recaps and
 * questions about a scene.
 */
#include "api/ai/ai_ask.h"
#include "api/ai/ai_recap.h"
#include "api/ai/ai_scene.h"
#include "api/frame/codec.h"

VC_API_INPUT(vc::api::AskInput)
VC_API_INPUT(vc::api::AskFilterInput)
VC_API_OUTPUT(vc::api::AskAnswer)

VC_API_INPUT(vc::api::ShowRecapInput)
VC_API_INPUT(vc::api::ReportRecapInput)
VC_API_OUTPUT(vc::aiviewing::ShowRecap)

VC_API_INPUT(vc::api::AskAboutSceneInput)
VC_API_OUTPUT(vc::aiviewing::SceneAnswer)

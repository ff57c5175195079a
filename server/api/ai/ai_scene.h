// The scene question routes' records: what they read from a request, and
// the schema rules of the question and its answer, which the questions
// service reads and makes (aiviewing/scene/scene.h).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>

#include "aiviewing/scene/scene.h"
#include "api/frame/ai_outcome.h"
#include "api/frame/schema.h"

namespace vc::api {

// The rules stand outside the record because its type belongs to the questions service. C++
// requires such a specialisation to be declared before its first use, so code that needs these
// rules has to include this header.
template <>
struct ApiFieldsOf<aiviewing::ScenePerson> {
  // Rules name their members by string, so renaming a member of the record means changing its rule
  // here too.
  static constexpr FieldRule api_fields[] = {
      {.member = "number", .doc = "1, 2, 3 from the left: the number drawn on the frame."},
      {.member = "description", .doc = "What picks them out in the shot, in a few words."},
      {.member = "character",
       .doc = "The character; absent when it can't tell which of the cast this is."},
      {.member = "story",
       .doc = "Who the character is in the story and why they are in this scene now; apps show "
              "it ahead of description and how."},
      {.member = "also_in",
       .doc = "Other titles in the library with the actor that the person can see."}};
};

template <>
struct ApiFieldsOf<aiviewing::SceneMadeFrom> {
  static constexpr FieldRule api_fields[] = {
      {.member = "subtitles", .one_of = "file|downloaded|none"},
      {.member = "picture_subtitles",
       .doc = "With subtitles none: the file has subtitles, and they are pictures."}};
};

template <>
struct ApiFieldsOf<aiviewing::SceneAnswer> {
  // The outcome tells which other fields matter: cast goes with unsure and failure with failed.
  // The values of question are the same four as in the request's rules below, so a new kind of
  // question belongs in both lists.
  static constexpr FieldRule api_fields[] = {
      {.member = "outcome", .one_of = "answer|unsure|failed"},
      {.member = "question", .one_of = "who|happened|missed|own"},
      {.member = "position_ms",
       .doc = "The moment answered about: where the frame was taken, on a whole second."},
      {.member = "people", .doc = "The people in the picture, from the left."},
      {.member = "cast", .doc = "With outcome unsure: who is in the film or episode."},
      {.member = "frame", .doc = "The path of the frame the answer is about; absent without one."},
      {.member = "failure", .doc = "With outcome failed: why."}};
};

template <>
struct ApiFieldsOf<aiviewing::AskAboutSceneBody> {
  // The text is optional even for the question own, since each rule looks at one field alone; own
  // without words is refused later, by the questions service, and answers 422.
  static constexpr FieldRule api_fields[] = {
      {.member = "position_ms", .minimum = 0, .doc = "Where the person is in the file."},
      {.member = "question", .one_of = "who|happened|missed|own"},
      {.member = "text",
       .optional = true,
       .max_length = 300,
       .doc = "For own: the question in the person's words."},
      {.member = "episode_id",
       .optional = true,
       .doc = "The episode being watched, for a file that holds more than one."},
      {.member = "language", .optional = true, .max_length = 35, .doc = "A BCP 47 tag."},
      {.member = "subtitle_language",
       .optional = true,
       .max_length = 35,
       .doc = "The language of the subtitles showing, when some are."}};
};

struct AskAboutSceneInput {
  int64_t id = 0;
  aiviewing::AskAboutSceneBody body;
  // Only the id needs a rule here; the body's fields have theirs in the specialisation above.
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The file being watched."}};
};
// Boost.Describe knows only the members listed here, so a new member of the struct has to be added
// to this list as well.
BOOST_DESCRIBE_STRUCT(AskAboutSceneInput, (), (id, body))

}  // namespace vc::api

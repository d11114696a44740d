// What the library prints: fixed texts on standard output, all through
// say(). Callers match on them, so they stay exactly as they have always
// been, spelling, tabs and missing line ends included.
#ifndef SORVEL_COMMON_LOG_H
#define SORVEL_COMMON_LOG_H

namespace sorvel {

void say(const char *text);

namespace msg {

inline constexpr char CREATE_PARSER_FAILED[] = "Faile to Create the sorvel_parser !\t";
inline constexpr char CREATE_EBSP_TMP_FAILED[] = "Faile to Create the ebsp_tmp_buf !\t";
inline constexpr char CREATE_NAL_BUF_FAILED[] = "Faile to Create the nal_buf !\t";
inline constexpr char CREATE_OUT_FAILED[] = "Faile to Create the sorvel_out !\t";
inline constexpr char CREATE_MIX_FAILED[] = "Faile to Create the frame_buf_mix !\t";
inline constexpr char GROWING_BUFFERS[] = "WARNNING:MAXMIXSIZE is not enough, realloc buffers!!! \n";
inline constexpr char REALLOC_FAILED[] = "Faile to realloc buffer !!!\t\n";
inline constexpr char WALK_FAILED[] = "SEI parse failed!!!!\n";
inline constexpr char INVALID_ARGUMENT[] = "Invalid argument to sorvel_parse_process !!!\n";
inline constexpr char NO_START_CODE[] = "do not find any start prefix with 0x000001, check the stream file";
inline constexpr char EBSP_RANGE_ERROR[] = "the input parameter of EBSP to RBSP is ERROR!";
inline constexpr char CHANNEL_NUM_ABOVE_ONE[] = "Warning channel_num more than 1 !!! \n";

} // namespace msg

} // namespace sorvel

#endif
